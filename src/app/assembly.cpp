#include "app/assembly.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <variant>

#include "app/subsystems.h"
#include "app/trace.h"
#include "app/window_events.h"
#include "core/overrides.h"
#include "platform/base/exception_text.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/system.h"
#include "platform/shell/gtk_shell.h"

namespace hub::app {
namespace {

constexpr std::size_t context_thread_stack = 8'388'608;

// Ends a start that cannot be completed (a setup step failed, or a thread the start needs would not
// start): one line on standard error and the setup failure's exit code, never an abort.
[[noreturn]] void end_failed_setup(std::string_view reason) {
  std::cerr << "Hub setup failed: " << reason << "\n";
  std::fflush(stderr);
  os::exit_immediately(context_failure_exit_code);
}

// Answers one page call: parses its arguments strictly and hands it to the table.
void handle_call(const Dispatcher& dispatcher, const std::string& command, const std::string& args_json,
                 const shell::Reply& reply) {
  trace_line("call", command);
  auto args = read_arguments(command, args_json);
  if (!args) {
    trace_line("answer", command);
    reply.reject(args.error());
    return;
  }
  const bool known = dispatcher.invoke(command, std::move(*args), [reply, command](Result<Json> result) {
    trace_line("answer", command);
    if (!result) {
      reply.reject(result.error());
      return;
    }
    auto text = json::dump_compact(*result);
    if (text) {
      reply.resolve(std::move(*text));
    } else {
      reply.reject(text.error());
    }
  });
  if (!known) {
    trace_line("answer", command);
    reply.reject(unknown_command_sentence(command));
  }
}

// After the runtime's shutdown the work runs where it was sent from; work that no thread will take is
// answered with the runtime's sentence.
Result<void> sent_to(runtime::Submitted submitted, const std::function<void()>& work) {
  switch (submitted) {
    case runtime::Submitted::queued:
      return ok();
    case runtime::Submitted::stopped:
      work();
      return ok();
    case runtime::Submitted::no_thread:
      break;
  }
  return fail(std::string(runtime::no_thread_text));
}

Executors executors_for(App& app, runtime::Runtime& runtime) {
  return Executors{
      [&app](std::function<void()> work) { return app.commands.post(std::move(work)); },
      [&runtime](std::function<void()> work) { return sent_to(runtime.post_blocking(work), work); },
      [&runtime](std::function<void()> work) { return sent_to(runtime.post(work), work); },
  };
}

struct ContextOutcome {
  std::optional<Result<context::AppContext>> context;
};

void* build_context_on_thread(void* outcome) {
  auto& slot = *static_cast<ContextOutcome*>(outcome);
  try {
    slot.context.emplace(context::build_app_context(context::product_assets()));
  } catch (...) {
    slot.context.reset();
  }
  return nullptr;
}

// Builds the context on a short-lived thread with an 8 MiB stack, as the generated context needs.
Result<context::AppContext> build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_thread_stack);
  ContextOutcome outcome;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context_on_thread, &outcome);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    end_failed_setup("could not start the thread that builds the application context: " +
                     os::io_error_text(created));
  }
  pthread_setname_np(thread, "hub-context");
  pthread_join(thread, nullptr);
  if (!outcome.context) return fail("the context builder stopped unexpectedly");
  return std::move(*outcome.context);
}

// NOTE: the single-instance slot lives in the runtime folder, which two sessions of one user need not
// share; the data folder's lock is what keeps a second Hub from running a second worker and a second
// writer on the same files. An unresolved folder claims nothing: the setup step refuses it.
std::optional<os::FileLock> claim_data_folder(const AppData& app_data) {
  if (!app_data.dir()) return std::nullopt;
  const std::filesystem::path& folder = *app_data.dir();
  (void)os::file_ops().create_directories(folder);  // a failure shows as the lock's own reason
  const std::filesystem::path file = folder / data_folder_lock_name;
  auto outcome = os::try_lock_file(file);
  if (auto* held = std::get_if<os::FileLock>(&outcome)) return std::move(*held);
  if (std::holds_alternative<os::LockHeldElsewhere>(outcome)) {
    std::cerr << "Could not start the Hub: another Ostrevan Hub is running with the data folder "
              << folder.string() << "\n";
  } else {
    std::cerr << "Could not start the Hub: cannot lock " << file.string() << ": "
              << std::get<os::LockFailed>(outcome).reason << "\n";
  }
  std::fflush(stderr);
  os::exit_immediately(data_folder_taken_exit_code);
}

}  // namespace

Assembly::Assembly(shell::Shell& shell, const context::AppContext& context, AppData app_data,
                   std::vector<std::string> args)
    : app(shell, context, std::move(app_data), std::move(args)), dispatcher(executors_for(app, runtime)) {}

Assembly::~Assembly() {
  app.quitting = true;
  app.commands.shutdown();
  runtime.shutdown();
  stop_background_work(*this);
}

Result<std::unique_ptr<Assembly>> assemble(shell::Shell& shell, const context::AppContext& context,
                                           AppData app_data, std::vector<std::string> args) {
  auto lock = claim_data_folder(app_data);
  std::unique_ptr<Assembly> assembly;
  try {
    assembly = std::make_unique<Assembly>(shell, context, std::move(app_data), std::move(args));
  } catch (...) {
    // The command thread or the runtime's state could not be had (the user's process limit, no memory).
    end_failed_setup("could not assemble the Hub: " + exception_text(std::current_exception()));
  }
  assembly->data_folder_lock = std::move(lock);
  App& app = assembly->app;
  add_all_commands(assembly->dispatcher, *assembly);

  const Dispatcher& dispatcher = assembly->dispatcher;
  shell.set_call_handler([&dispatcher](std::string command, std::string args_json, shell::Reply reply) {
    handle_call(dispatcher, command, args_json, reply);
  });
  shell.set_close_handler([&app] { on_window_event(app); });
  shell.set_exit_request_handler([&app] { on_exit_requested(app); });
  shell.set_second_instance_handler(
      [&app](const std::string& /*cwd*/, const std::vector<std::string>& later_args) {
        on_second_instance(app, later_args);
      });
  if (auto window = shell.create_window(context.main_window); !window) return window.failure();
  return assembly;
}

Result<void> setup_app(Assembly& assembly) {
  App& app = assembly.app;
  if (!app.app_data.dir()) return fail("can't find the app data folder");
  return setup_subsystems(assembly);
}

int run_loop(Assembly& assembly) {
  const int code = assembly.app.shell.run([&assembly] {
    Result<void> setup = ok();
    try {
      setup = setup_app(assembly);
    } catch (...) {
      setup = fail(exception_text(std::current_exception()));
    }
    if (!setup) end_failed_setup(setup.error());
    assembly.app.commands.open();
  });
  // The loop has ended: waits of background work end at their next step, before anything (the test
  // bridge's server, the runtime's drain) waits for them.
  assembly.app.quitting = true;
  return code;
}

void on_second_instance(App& app, const std::vector<std::string>& args) {
  for (const auto& argument : args) {
    if (argument == from_login_argument) return;
  }
  show_main_window(app);
}

int run(const std::vector<std::string>& argv) {
  auto context = build_context();
  if (!context) {
    std::cerr << "Failed to create the application context: " << context.error() << "\n";
    return context_failure_exit_code;
  }
  auto shell = shell::make_gtk_shell(context->shell_options());
  if (!shell) {
    std::cerr << "Could not start the Hub: " << shell.error() << "\n";
    return context_failure_exit_code;
  }
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  auto role = (*shell)->acquire_single_instance(cwd, args);
  if (role && *role == shell::InstanceRole::handed_over) return 0;
  if (!role) std::cerr << "Single instance unavailable: " << role.error() << "\n";

  auto assembly = assemble(**shell, *context, AppData::resolve(), args);
  if (!assembly) {
    std::cerr << "Could not start the Hub: " << assembly.error() << "\n";
    return context_failure_exit_code;
  }
  const int code = run_loop(**assembly);
  run_final_exit(**assembly);
  // The install worker is neither stopped nor joined: it ends with the process, so no destructor may
  // run while it can still reach the states.
  std::fflush(stdout);
  std::fflush(stderr);
  os::exit_immediately(code);
}

}  // namespace hub::app
