// The Hub's assembly on a headless shell whose loop runs on a thread of its own, called as the page
// calls it (window.__HUB__.core.invoke through the shell into the one command table). The setup step
// runs as in the Hub; afterwards the install queue's answer to "is anything active?" is the test's
// `active_jobs`, so the busy rule can be held without a download in flight. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/assembly.h"
#include "context/app_context.h"
#include "platform/json/json.h"
#include "platform/shell/headless_shell.h"

namespace hub::test {

class AssembledHub {
 public:
  // `app_data` is the application-data folder; the rest of the machine comes from the environment.
  explicit AssembledHub(AppData app_data) {
    auto context = context::build_app_context(context::product_assets());
    if (!context) throw std::runtime_error(context.error());
    context_ = std::move(*context);
    std::promise<void> ready;
    ui_ = std::thread([this, app_data = std::move(app_data), &ready]() mutable {
      shell_ = std::make_unique<shell::HeadlessShell>(context_.shell_options());
      auto assembly = app::assemble(*shell_, context_, std::move(app_data), {});
      if (!assembly) throw std::runtime_error(assembly.error());
      assembly_ = std::move(*assembly);
      app::App& app = assembly_->app;
      shell_->run([this, &app, &ready] {
        if (auto setup = app::setup_app(*assembly_); !setup) throw std::runtime_error(setup.error());
        app.has_active_jobs = [this] { return active_jobs.load(); };
        app.commands.open();
        ready.set_value();
      });
      assembly_.reset();
    });
    ready.get_future().wait();
  }

  ~AssembledHub() {
    shell_->exit(0);
    ui_.join();
  }

  AssembledHub(const AssembledHub&) = delete;
  AssembledHub& operator=(const AssembledHub&) = delete;

  // A page call; its answer as the page's promise settles: the JSON text or the sentence.
  std::future<shell::HeadlessShell::Answer> start(const std::string& command, const json::Value& args) {
    return shell_->page_invoke(command, args.dump());
  }
  shell::HeadlessShell::Answer call(const std::string& command,
                                    const json::Value& args = json::Value::object()) {
    auto answer = start(command, args);
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return {};
    }
    return answer.get();
  }
  // The sentence of a refused call; fails the test when the call succeeded.
  std::string refusal(const std::string& command, const json::Value& args = json::Value::object()) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.text;
    return answer.text;
  }
  // The answer of a call that must succeed, parsed.
  json::Value result(const std::string& command, const json::Value& args = json::Value::object()) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    auto parsed = json::parse(answer.text);
    return parsed ? *parsed : json::Value();
  }

  app::App& app() { return assembly_->app; }
  shell::HeadlessShell& shell() { return *shell_; }

  std::atomic<bool> active_jobs = false;

 private:
  context::AppContext context_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::unique_ptr<app::Assembly> assembly_;
  std::thread ui_;
};

}  // namespace hub::test
