// An App on the headless shell for the desktop and update suites: the shell's loop runs on a thread
// of its own (the shell is created there), the App lives on the test's stack-owned harness, and the
// test drives it from its own thread. flush() waits until the command thread and the UI loop have
// run everything posted before it, so the recorded window log and events are complete.
#pragma once

#include <stdlib.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "context/app_context.h"
#include "platform/shell/headless_shell.h"
#include "support/temp_dir.h"

namespace hub::test {

// Sets an environment variable for the guard's lifetime, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The product's context as the Hub builds it (after any environment overrides the test has set).
inline context::AppContext product_context() {
  auto built = context::build_app_context(context::product_assets());
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

class AppHarness {
 public:
  // Not yet exited: the code the harness itself ends the loop with.
  static constexpr int not_exited = -1;

  AppHarness(context::AppContext context, std::filesystem::path app_data, std::vector<std::string> args = {},
             bool tray_host = false)
      : context_(std::move(context)) {
    std::promise<void> created;
    ui_ = std::thread([this, &created] {
      shell::ShellOptions options = context_.shell_options();
      shell_ = std::make_unique<shell::HeadlessShell>(std::move(options));
      created.set_value();
      exit_code_.set_value(shell_->run({}));
    });
    created.get_future().wait();
    exit_future_ = exit_code_.get_future().share();
    shell_->set_tray_host(tray_host);
    (void)shell_->create_window(context_.main_window);
    app_.emplace(*shell_, context_, AppData(std::move(app_data)), std::move(args));
    app_->commands.open();
  }

  ~AppHarness() {
    app_.reset();
    shell_->exit(not_exited);
    ui_.join();
  }

  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  app::App& app() { return *app_; }
  shell::HeadlessShell& shell() { return *shell_; }

  // Runs `fn` on the UI thread and waits; false when the loop has ended first.
  bool on_ui(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The task holds the only reference, so a dropped task breaks the promise.
    shell_->run_on_ui([fn = std::move(fn), done = std::move(done)] {
      fn();
      done->set_value();
    });
    return wait(future);
  }

  // Waits for the UI loop (which may post to the command thread), the command thread, then the UI
  // loop again; false when one of them has stopped.
  bool flush() {
    if (!on_ui([] {})) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!app_->commands.post([done = std::move(done)] { done->set_value(); })) return false;
    if (!wait(future)) return false;
    return on_ui([] {});
  }

  // The loop's exit code once it has ended (after flush), else none.
  std::optional<int> exit_code() const {
    if (exit_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return exit_future_.get();
  }

  // Waits (up to a minute, so a broken test fails instead of hanging) for the loop to end after an
  // exit the app decided, and returns its code.
  std::optional<int> wait_for_exit() const {
    if (exit_future_.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
    return exit_future_.get();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : shell_->events()) names.push_back(event.name);
    return names;
  }

 private:
  static bool wait(std::future<void>& future) {
    try {
      future.get();
      return true;
    } catch (const std::future_error&) {
      return false;  // the task was dropped: its loop or thread has ended
    }
  }

  context::AppContext context_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::promise<int> exit_code_;
  std::shared_future<int> exit_future_;
  std::thread ui_;
  std::optional<app::App> app_;
};

}  // namespace hub::test
