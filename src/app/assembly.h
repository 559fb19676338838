// Application assembly: the states, the command table, the window and single-instance handlers, the
// setup step and the run-event hook. The real Hub (main.cpp) and the test bridge assemble the same
// application on different shells; both decide first whether they are the helper (helper_entry.h).
// Runs on the UI thread; the setup step runs once there when the loop is ready.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/os/file_lock.h"
#include "platform/runtime/runtime.h"

namespace hub::app {

inline constexpr std::string_view from_login_argument = "--from-login";
inline constexpr int context_failure_exit_code = 101;
// A start that finds its application-data folder held by another Hub ends with this code.
inline constexpr int data_folder_taken_exit_code = 1;
// The file in the application-data folder whose lock a running Hub holds for its whole life.
inline constexpr std::string_view data_folder_lock_name = "hub.lock";

// The application: states, runtime and command table. Destroying it drains the command thread and the
// runtime first, so nothing still running can reach a destroyed state.
struct Assembly {
  Assembly(shell::Shell& shell, const context::AppContext& context, AppData app_data,
           std::vector<std::string> args);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Declared first, so it is released last: no part of the application outlives the claim.
  std::optional<os::FileLock> data_folder_lock;
  App app;
  runtime::Runtime runtime;
  Dispatcher dispatcher;
};

// Claims the application-data folder first: when another Hub holds it (its single-instance slot in
// another runtime folder did not answer for it), or its lock cannot be taken, one line goes to the
// standard error stream and the process ends with data_folder_taken_exit_code, before any window,
// worker or save. Then registers the states, the command table and the shell's handlers (page calls,
// close, exit requests, second starts). Creates the window `main`. A command thread that the system will
// not start ends the process with "Hub setup failed: " and the reason, with context_failure_exit_code.
// UI thread, before the loop runs.
Result<std::unique_ptr<Assembly>> assemble(shell::Shell& shell, const context::AppContext& context,
                                           AppData app_data, std::vector<std::string> args);

// The setup step: the states registered late, the install history, the tray and the install worker.
// The first error ends the step. UI thread, once, when the loop is ready.
Result<void> setup_app(Assembly& assembly);

// Runs the loop with the setup step: page calls wait until it has returned. A failed setup step ends the
// process with "Hub setup failed: " and its error, with context_failure_exit_code. Returns the exit code.
int run_loop(Assembly& assembly);

// A later start's arguments: show the window unless one of them is exactly `--from-login`.
void on_second_instance(App& app, const std::vector<std::string>& args);

// The Hub: builds the context on a thread with an 8 MiB stack (a thread that will not start ends the
// start as a failed setup does), the GTK shell, single instance, the assembly and the loop. Returns the
// process exit code.
int run(const std::vector<std::string>& argv);

}  // namespace hub::app
