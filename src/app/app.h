// The application handle: the managed states of the running Hub, one object per kind, owned here for
// the life of the process and handed by reference to the command rows, the window and tray handlers and
// the setup step. States that the setup step registers later are empty until then.
// Lock order where they nest: operations lock, then credentials, then the queue / updates.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/vantrel_service.h"
#include "app/command_thread.h"
#include "app/update_state.h"
#include "context/app_context.h"
#include "core/events.h"
#include "core/interlocks.h"
#include "core/poisonable_lock.h"
#include "core/store.h"
#include "engine/credentials.h"
#include "engine/install_queue.h"
#include "engine/install_worker.h"
#include "platform/shell/shell.h"

namespace hub::app {

// What a successful update check found: enough to download and install it later.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// `Updates`: the status the page shows and the update the last successful check found.
struct UpdateData {
  HubUpdateState state = initial_update_state();
  std::optional<PendingUpdate> pending_update;
};
using Updates = Poisonable<UpdateData>;

struct App {
  App(shell::Shell& shell, const context::AppContext& context, AppData app_data,
      std::vector<std::string> args)
      : shell(shell), context(context), app_data(std::move(app_data)), args(std::move(args)) {}

  shell::Shell& shell;
  const context::AppContext& context;
  AppData app_data;
  // The process arguments after the program path.
  std::vector<std::string> args;
  // The test bridge only: the executable that start at login names (the helper still starts the real one).
  std::optional<std::filesystem::path> login_executable;

  Desktop desktop;
  Updates updates;
  OperationsLock operations_lock;
  // Synchronous commands and the interlock decisions run here (see command_thread.h).
  CommandThread commands;
  // Set before the runtime drains: long waits of background work (Google sign-in) end at their next
  // step instead of holding the shutdown up.
  std::atomic<bool> quitting{false};

  // Registered by the setup step; empty before it.
  std::shared_ptr<engine::Credentials> credentials;
  std::shared_ptr<engine::InstallQueue> queue;
  std::unique_ptr<engine::InstallWorker> install_worker;
  std::shared_ptr<account::VantrelService> vantrel;

  // Whether the install queue holds a queued or running job; empty until the setup step has
  // registered the queue (the quit gate then skips that test).
  std::function<bool()> has_active_jobs;

  // Sends an event to the page; any thread.
  void emit(std::string_view event, const json::Value& payload) const;
  EventSink event_sink() const;
};

}  // namespace hub::app
