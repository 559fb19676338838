// Application assembly: the states, the command table, the window and single-instance handlers, the
// setup step and the run-event hook. The real Hub (main.cpp) and the test bridge assemble the same
// application on different shells; both decide first whether they are the helper (helper_entry.h).
// Runs on the UI thread; the setup step runs once there when the loop is ready.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/runtime/runtime.h"

namespace hub::app {

inline constexpr std::string_view from_login_argument = "--from-login";
inline constexpr int context_failure_exit_code = 101;

// The application: states, runtime and command table. Destroying it drains the command thread and the
// runtime first, so nothing still running can reach a destroyed state.
struct Assembly {
  Assembly(shell::Shell& shell, const context::AppContext& context, AppData app_data,
           std::vector<std::string> args);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  App app;
  runtime::Runtime runtime;
  Dispatcher dispatcher;
};

// Registers the states, the command table and the shell's handlers (page calls, close, exit requests,
// second starts). Creates the window `main`. UI thread, before the loop runs.
Result<std::unique_ptr<Assembly>> assemble(shell::Shell& shell, const context::AppContext& context,
                                           AppData app_data, std::vector<std::string> args);

// The setup step: the states registered late, the install history, the tray and the install worker.
// The first error ends the step. UI thread, once, when the loop is ready.
Result<void> setup_app(Assembly& assembly);

// Runs the loop with the setup step: page calls wait until it has returned. Returns the exit code.
int run_loop(Assembly& assembly);

// A later start's arguments: show the window unless one of them is exactly `--from-login`.
void on_second_instance(App& app, const std::vector<std::string>& args);

// The Hub: builds the context on a thread with an 8 MiB stack, the GTK shell, single instance, the
// assembly and the loop. Returns the process exit code.
int run(const std::vector<std::string>& argv);

}  // namespace hub::app
