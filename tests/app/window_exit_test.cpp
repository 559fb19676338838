// Window close and exit requests against the quit gate, through the real shell handlers, command thread
// and dispatcher: a refusal shows the window and warns the page, an update's own restart passes, and a
// page call sent just before a close runs wholly before the decision or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/window_events.h"
#include "app_harness.h"
#include "support/temp_dir.h"

namespace {

using hub::app::App;
using hub::test::AppHarness;

const std::vector<std::string> shown = {"show", "unminimize", "focus"};
constexpr const char* plugins_warning =
    "\"Wait for plugin activity to finish before quitting or updating the Hub.\"";
constexpr const char* update_warning = "\"Wait for the Hub update to finish.\"";

class WindowExit : public ::testing::Test {
 protected:
  WindowExit() {
    App& app = harness_.app();
    // The queue stand-in: an enqueue makes a job active, as the real command does before it answers.
    app.has_active_jobs = [this] { return jobs_active_.load(); };
    dispatcher_.add({"enqueue_install_jobs", hub::app::CommandKind::sync,
                     [this](const hub::app::Args&) -> hub::Result<hub::json::Value> {
                       ++enqueues_run_;
                       jobs_active_ = true;
                       return hub::json::Value::object();
                     }});
    EXPECT_TRUE(harness_.on_ui([this, &app] {
      app.shell.set_call_handler([this](std::string command, std::string, hub::shell::Reply reply) {
        dispatcher_.invoke(command, hub::json::Value::object(),
                           [reply](hub::Result<hub::json::Value> result) {
                             if (result) {
                               reply.resolve("{}");
                             } else {
                               reply.reject(result.error());
                             }
                           });
      });
      app.shell.set_close_handler([&app] { hub::app::on_window_event(app); });
      app.shell.set_exit_request_handler([&app] { hub::app::on_exit_requested(app); });
    }));
  }

  void set_update_phase(const std::string& phase, bool updating) {
    App& app = harness_.app();
    app.desktop.set_updating(updating);
    auto updates = app.updates.take();
    ASSERT_TRUE(updates.has_value());
    (*updates)->state.phase = phase;
  }

  // Hides the window, runs `request` (a close or an exit request) and expects the refusal: no exit, the
  // window shown again, and one `desktop-warning` with the sentence.
  void expect_refused(const std::function<void()>& request, const std::string& warning) {
    harness_.shell().hide_window();
    ASSERT_TRUE(harness_.flush());
    const std::size_t before = harness_.shell().window_log().size();
    request();
    ASSERT_TRUE(harness_.flush());
    EXPECT_FALSE(harness_.exit_code().has_value());
    const auto log = harness_.shell().window_log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), shown);
    ASSERT_EQ(harness_.shell().events().size(), 1u);
    EXPECT_EQ(harness_.shell().events()[0].name, "desktop-warning");
    EXPECT_EQ(harness_.shell().events()[0].payload_json, warning);
  }

  // Declared before the harness, which the handlers reach them from until it is gone.
  hub::test::TempDir temp_;
  hub::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (temp_ / "config").string()};
  std::atomic<bool> jobs_active_ = false;
  std::atomic<int> enqueues_run_ = 0;
  hub::app::Dispatcher dispatcher_{hub::app::Executors{
      [this](std::function<void()> work) { return harness_.app().commands.post(std::move(work)); }, {}, {}}};
  AppHarness harness_{hub::test::product_context(), temp_ / "appdata"};
};

TEST_F(WindowExit, AnExitRequestWhileJobsRunIsRefused) {
  jobs_active_ = true;
  expect_refused([this] { harness_.shell().request_exit(); }, plugins_warning);
}

TEST_F(WindowExit, AnExitRequestDuringAnUpdateIsRefusedUntilItRestarts) {
  set_update_phase("installing", true);
  expect_refused([this] { harness_.shell().request_exit(); }, update_warning);
}

TEST_F(WindowExit, AnExitRequestPassesDuringTheUpdatesOwnRestartWhateverTheGateSays) {
  set_update_phase("restarting", true);
  jobs_active_ = true;
  harness_.shell().request_exit();
  EXPECT_EQ(harness_.wait_for_exit(), 0);
  EXPECT_TRUE(harness_.shell().events().empty());
}

TEST_F(WindowExit, AnExitRequestPassesWhenNothingRuns) {
  harness_.shell().request_exit();
  EXPECT_EQ(harness_.wait_for_exit(), 0);
}

TEST_F(WindowExit, AWindowCloseWhileTheGateRefusesShowsTheWindowAndWarns) {
  jobs_active_ = true;
  expect_refused([this] { harness_.shell().request_close(); }, plugins_warning);
}

TEST_F(WindowExit, AWindowCloseDuringAnUpdateIsRefusedEvenWhileItRestarts) {
  // Only the platform's exit request lets the restart through; the user's close still waits for it.
  set_update_phase("restarting", true);
  expect_refused([this] { harness_.shell().request_close(); }, update_warning);
}

// The page's call and the close reach the UI loop in this order, so the close is decided on the
// command thread behind the enqueue: the job it made active refuses the close.
TEST_F(WindowExit, AnEnqueueSentJustBeforeACloseRunsAndTheCloseIsRefused) {
  harness_.shell().hide_window();
  ASSERT_TRUE(harness_.flush());
  auto answer = harness_.shell().page_invoke("enqueue_install_jobs", "{}");
  harness_.shell().request_close();
  ASSERT_TRUE(harness_.flush());
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(answer.get().ok);
  EXPECT_EQ(enqueues_run_, 1);
  EXPECT_FALSE(harness_.exit_code().has_value());
  ASSERT_EQ(harness_.shell().events().size(), 1u);
  EXPECT_EQ(harness_.shell().events()[0].payload_json, plugins_warning);
}

// The close comes first and passes: the command thread takes nothing after it, so the enqueue sent
// just behind it never starts a job that the exit would cut off.
TEST_F(WindowExit, AnEnqueueSentJustAfterAPassingCloseNeverRuns) {
  harness_.shell().request_close();
  auto answer = harness_.shell().page_invoke("enqueue_install_jobs", "{}");
  EXPECT_EQ(harness_.wait_for_exit(), 0);
  EXPECT_EQ(enqueues_run_, 0);
  EXPECT_FALSE(jobs_active_);
  // When an answer reached the page before the loop ended, it is a refusal.
  if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      EXPECT_FALSE(answer.get().ok);
    } catch (const std::future_error&) {
      // The loop ended before the answer was delivered.
    }
  }
}

}  // namespace
