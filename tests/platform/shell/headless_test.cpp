/*
 * Runs a shell that has no display through its life and checks what it recorded. Calls, tasks and
 * requests made before run() wait in the loop; run() works through them on the test's own thread,
 * which is the UI thread, until a code is set by exit() or by an unhandled close or exit request.
 * Answers to page calls come as futures that only the running loop can complete, so tests wait for
 * them on a second thread, which calls exit() last. Without that call run() would not return.
 * State and logs are mostly read after run() has ended.
 */
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace {

using hub::shell::HeadlessShell;
using hub::shell::InstanceRole;
using hub::shell::Reply;
using hub::shell::TrayIconEvent;

// The version comes back through page_version(), and the scope decides which addresses the opening
// tests may pass on.
hub::shell::ShellOptions options() {
  hub::shell::ShellOptions o;
  o.identifier = "com.example.test";
  o.app_version = "1.2.3";
  o.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return o;
}

// The four sizes all differ, so a value stored in the wrong field shows up when the window is read
// back.
hub::shell::WindowSettings window_settings() {
  hub::shell::WindowSettings w;
  w.title = "Test";
  w.width = 960;
  w.height = 640;
  w.min_width = 820;
  w.min_height = 540;
  return w;
}

// A stand-in for the application's command thread: runs jobs one at a time off the UI thread.
class CommandThread {
 public:
  // The loop takes one job at a time, in the order posted, and goes back to waiting after each.
  CommandThread()
      : thread_([this](const std::stop_token& stop) {
          for (;;) {
            std::function<void()> job;
            {
              std::unique_lock lock(mutex_);
              wake_.wait(lock, [&] { return stop.stop_requested() || !jobs_.empty(); });
              // The wait ends without a job only after a stop request. Jobs still queued at a stop
              // are therefore run before the thread ends: with three waiting, all three run.
              if (jobs_.empty()) return;
              job = std::move(jobs_.front());
              jobs_.pop_front();
            }
            // Run after the lock is released, so a job may post another one and posting threads
            // are not held up by a long job.
            job();
          }
        }) {}
  ~CommandThread() {
    thread_.request_stop();
    wake_.notify_all();
  }
  void post(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  // Declared last on purpose: the thread starts once the mutex, the condition variable and the
  // queue exist, and it is joined before they are destroyed.
  std::jthread thread_;
};

TEST(HeadlessShell, CallsSentBeforeSetupWaitUntilItHasReturned) {
  HeadlessShell shell(options());
  bool setup_done = false;
  // Starts as true, so the false expected at the end can only come from the setup callback having
  // read it.
  bool ready_during_setup = true;
  std::vector<std::string> seen;
  shell.set_call_handler([&](std::string command, std::string args, Reply reply) {
    EXPECT_TRUE(setup_done) << command;
    EXPECT_TRUE(shell.is_ui_thread());
    seen.push_back(command + " " + args);
    // The arguments are spliced in as raw JSON: {"n":1} becomes {"answer":{"n":1}}, which shows
    // that each call got its own answer.
    reply.resolve("{\"answer\":" + args + "}");
  });
  // Both calls are made before run(), so they have to be kept until the setup callback has
  // returned.
  auto early = shell.page_invoke("first", "{\"n\":1}");
  auto second = shell.page_invoke("second", "{\"n\":2}");
  std::jthread driver([&] {
    const auto a = early.get();
    const auto b = second.get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "{\"answer\":{\"n\":1}}");
    EXPECT_EQ(b.text, "{\"answer\":{\"n\":2}}");
    shell.exit(7);
  });
  const int code = shell.run([&] {
    ready_during_setup = shell.ready();
    setup_done = true;
  });
  driver.join();
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(ready_during_setup);
  EXPECT_TRUE(shell.ready());
  // Read without a lock: the handler appends on the thread that called run(), and that call is
  // over.
  EXPECT_EQ(seen, (std::vector<std::string>{"first {\"n\":1}", "second {\"n\":2}"}));
}

TEST(HeadlessShell, RepliesMayCompleteOnAnotherThreadInCallOrder) {
  HeadlessShell shell(options());
  // Declared after the shell, so its thread is joined before the shell that its jobs call is
  // destroyed.
  CommandThread commands;
  std::vector<std::string> order;
  std::mutex order_mutex;
  shell.set_call_handler([&](std::string command, std::string, Reply reply) {
    // The job holds its own copy of the reply, as the handler returns before the call is answered.
    // The handler's copy going away must not count as a dropped call.
    commands.post([&, command, reply] {
      EXPECT_FALSE(shell.is_ui_thread());
      {
        const std::lock_guard lock(order_mutex);
        order.push_back(command);
      }
      // Emitted before the reply: the driver exits after the third answer, and by then all three
      // events have been sent.
      shell.emit("done", "\"" + command + "\"");
      reply.resolve("\"" + command + "\"");
    });
  });
  std::vector<std::future<HeadlessShell::Answer>> answers;
  for (const char* name : {"a", "b", "c"}) answers.push_back(shell.page_invoke(name, "{}"));
  std::jthread driver([&] {
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    shell.exit(0);
  });
  EXPECT_EQ(shell.run(nullptr), 0);
  driver.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload_json, "\"a\"");
  EXPECT_EQ(events[2].payload_json, "\"c\"");
}

// Three calls that must end in a rejection: one whose reply is let go unanswered, one answered
// three times, and one resolved with text that is not JSON.
TEST(HeadlessShell, UnansweredAndMalformedAnswersReject) {
  HeadlessShell shell(options());
  shell.set_call_handler([](std::string command, std::string, Reply reply) {
    if (command == "twice") {
      reply.reject("First sentence.");
      // The call is already settled by the rejection above, so neither this nor the second
      // sentence reaches the page.
      reply.resolve("1");
      reply.reject("Second sentence.");
    } else if (command == "not-json") {
      reply.resolve("{broken");
    }
    // "dropped": the reply goes away unanswered.
  });
  auto dropped = shell.page_invoke("dropped", "{}");
  auto twice = shell.page_invoke("twice", "{}");
  auto broken = shell.page_invoke("not-json", "{}");
  std::jthread driver([&] {
    const auto d = dropped.get();
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.text, hub::shell::dropped_call_sentence);
    const auto t = twice.get();
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.text, "First sentence.");
    const auto b = broken.get();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.text, hub::shell::invalid_answer_sentence);
    shell.exit(0);
  });
  EXPECT_EQ(shell.run(nullptr), 0);
}

// Whatever a callback of the loop throws ends that callback only: a call whose handler threw is
// answered, and the loop goes on to the close, the tasks and the exit queued behind it.
TEST(HeadlessShell, CallbacksThatThrowEndOnlyThemselves) {
  HeadlessShell shell(options());
  // The reply is a parameter taken by value, so it is destroyed as the exception leaves the
  // handler. The page then gets the same sentence as for a dropped call.
  shell.set_call_handler([](std::string, std::string, Reply) { throw std::runtime_error("handler failed"); });
  int closes = 0;
  shell.set_close_handler([&] {
    ++closes;
    throw std::logic_error("close failed");
  });
  shell.set_exit_request_handler([&] { shell.exit(4); });
  auto thrown = shell.page_invoke("any", "{}");
  // Throws an int, so the loop has to catch more than std::exception.
  shell.run_on_ui([] { throw 7; });
  std::jthread driver([&] {
    const auto answer = thrown.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, hub::shell::dropped_call_sentence);
    shell.request_close();
    // Handled after the three throws of the call, the task and the close. The code 4 from run()
    // shows that the loop outlived them all.
    shell.request_exit();
  });
  EXPECT_EQ(shell.run(nullptr), 4);
  EXPECT_EQ(closes, 1);
}

// With handlers set, a request only asks. The close handler hides the window and the loop goes on;
// the first exit request passes without effect, and the second makes the handler call exit(3).
TEST(HeadlessShell, CloseAndExitRequestsAreTheApplicationsDecision) {
  HeadlessShell shell(options());
  ASSERT_TRUE(shell.create_window(window_settings()).ok());
  int closes = 0;
  int exits = 0;
  shell.set_close_handler([&] {
    ++closes;
    shell.hide_window();
  });
  shell.set_exit_request_handler([&] {
    ++exits;
    if (exits == 2) shell.exit(3);  // the first request is refused, the second passes
  });
  shell.request_close();
  shell.request_exit();
  shell.request_exit();
  EXPECT_EQ(shell.run(nullptr), 3);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(exits, 2);
  EXPECT_FALSE(shell.is_window_visible());
}

TEST(HeadlessShell, WithoutHandlersCloseAndExitEndTheLoop) {
  HeadlessShell closing(options());
  closing.request_close();
  EXPECT_EQ(closing.run(nullptr), 0);
  HeadlessShell exiting(options());
  // The request is still waiting when exit(5) sets its code, so run() returns 5 and not the 0 that
  // an unhandled request gives.
  exiting.request_exit();
  exiting.exit(5);  // the first code wins
  EXPECT_EQ(exiting.run(nullptr), 5);
}

TEST(HeadlessShell, WindowStatesFollowTheOperations) {
  HeadlessShell shell(options());
  EXPECT_FALSE(shell.is_window_visible());
  shell.show_window();  // no window yet: nothing happens
  EXPECT_FALSE(shell.is_window_visible());
  ASSERT_TRUE(shell.create_window(window_settings()).ok());
  // A second window is refused and leaves no trace: the log at the end has a single "create", and
  // no "show" for the call made before there was a window.
  EXPECT_FALSE(shell.create_window(window_settings()).ok());
  EXPECT_TRUE(shell.is_window_visible());
  shell.minimize_window();
  // Hidden and minimized are separate states, and the task below finds both set. Showing the
  // window does not restore it, which takes the unminimize call.
  shell.hide_window();
  shell.run_on_ui([&] {
    const auto w = shell.window();
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.minimized);
    shell.show_window();
    shell.unminimize_window();
    shell.focus_window();
    // Queued from inside the task, so the exit comes in a later turn, after the window operations
    // above.
    shell.run_on_ui([&] { shell.exit(0); });
  });
  EXPECT_EQ(shell.run(nullptr), 0);
  const auto w = shell.window();
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(w.settings.width, 960);
  EXPECT_EQ(w.settings.min_height, 540);
  EXPECT_EQ(shell.window_log(),
            (std::vector<std::string>{"create", "minimize", "hide", "show", "unminimize", "focus"}));
}

TEST(HeadlessShell, TheFakeTrayIsOffUntilAHostIsThere) {
  HeadlessShell off(options());
  const hub::shell::TraySettings tray{
      "ostrevan-hub", "png", "Tip", {{"hub-open", "Open"}, {"hub-quit", "Quit"}}};
  // Without a tray host creation reports false and nothing is stored, which is the state a shell
  // starts in.
  EXPECT_FALSE(off.create_tray(tray));
  EXPECT_FALSE(off.tray().has_value());

  HeadlessShell shell(options());
  std::vector<std::string> picks;
  std::vector<TrayIconEvent> icon_events;
  shell.set_tray_menu_handler([&](const std::string& id) { picks.push_back(id); });
  shell.set_tray_icon_handler([&](const TrayIconEvent& e) { icon_events.push_back(e); });
  // This pick is discarded, not kept for later: after the run the list holds only "hub-quit".
  shell.pick_tray_item("hub-open");  // before the tray exists: nothing
  shell.set_tray_host(true);
  shell.run_on_ui([&] {
    EXPECT_TRUE(shell.create_tray(tray));
    EXPECT_FALSE(shell.create_tray(tray));  // once
    shell.pick_tray_item("hub-quit");
    shell.send_tray_icon_event(
        {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::State::released});
    // The exit is queued behind the pick and the icon event, so both reach their handlers before
    // the loop ends.
    shell.run_on_ui([&] { shell.exit(0); });
  });
  EXPECT_EQ(shell.run(nullptr), 0);
  EXPECT_EQ(picks, (std::vector<std::string>{"hub-quit"}));
  ASSERT_EQ(icon_events.size(), 1u);
  EXPECT_EQ(icon_events[0].button, TrayIconEvent::Button::right);
  ASSERT_TRUE(shell.tray().has_value());
  EXPECT_EQ(shell.tray()->items.size(), 2u);
}

TEST(HeadlessShell, SecondInstancesWaitForSetupAndRolesAreScripted) {
  HeadlessShell shell(options());
  // First is the role unless one is scripted; the end of the test sets another and asks again.
  EXPECT_EQ(shell.acquire_single_instance("/", {}).value(), InstanceRole::first);
  bool setup_done = false;
  std::vector<std::string> got;
  shell.set_second_instance_handler([&](std::string cwd, std::vector<std::string> args) {
    EXPECT_TRUE(setup_done);
    got.push_back(cwd);
    for (auto& a : args) got.push_back(a);
    shell.exit(0);
  });
  // Delivered before run(), so it has to wait for setup like a page call. Its handler is also what
  // ends the loop.
  shell.deliver_second_instance("/work", {"--from-login"});
  EXPECT_EQ(shell.run([&] { setup_done = true; }), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"/work", "--from-login"}));
  shell.set_instance_role(InstanceRole::handed_over);
  EXPECT_EQ(shell.acquire_single_instance("/", {}).value(), InstanceRole::handed_over);
}

TEST(HeadlessShell, FolderDialogAnswersAsScriptedAndNeverOnTheUiThread) {
  HeadlessShell shell(options());
  // The byte 0xff is not valid UTF-8; a folder name must come through with its bytes unchanged.
  shell.queue_folder_answer(std::string("/chosen/\xff folder"));
  shell.queue_folder_answer(std::nullopt);
  // The test's thread counts as the UI thread even before run(). The refusal uses up no scripted
  // answer and records no title: "Choose" is absent from the list below, and the worker still gets
  // the first folder.
  const auto on_ui = shell.pick_folder("Choose");
  ASSERT_FALSE(on_ui.ok());
  std::jthread worker([&] {
    const auto chosen = shell.pick_folder("Choose a VST3 folder");
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen.value(), std::optional<std::string>("/chosen/\xff folder"));
    // A cancelled dialog is a success with no folder, not an error. A dialog with no answer left
    // in the script ends the same way.
    EXPECT_EQ(shell.pick_folder("again").value(), std::nullopt);
    EXPECT_EQ(shell.pick_folder("unscripted").value(), std::nullopt);
  });
  worker.join();
  EXPECT_EQ(shell.folder_dialog_titles(),
            (std::vector<std::string>{"Choose a VST3 folder", "again", "unscripted"}));
}

TEST(HeadlessShell, OpeningIsRecordedAndScoped) {
  hub::test::TempDir temp;
  HeadlessShell shell(options());
  EXPECT_TRUE(shell.open_url("https://example.com/").ok());
  EXPECT_FALSE(shell.open_url("file:///etc").ok());
  EXPECT_TRUE(shell.open_folder(temp.path().string()).ok());
  EXPECT_FALSE(shell.open_folder((temp / "missing").string()).ok());
  // The page's requests are answered through the loop, unlike the direct calls above, which return
  // their result at once.
  auto allowed = shell.page_open_url("mailto:support@example.com");
  auto refused = shell.page_open_url("file:///etc/passwd");
  std::jthread driver([&] {
    EXPECT_TRUE(allowed.get().ok);
    const auto r = refused.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, hub::shell::address_refused_sentence);
    shell.exit(0);
  });
  EXPECT_EQ(shell.run(nullptr), 0);
  // Only accepted addresses are recorded, those of the application and of the page in one list.
  // The two file: addresses are missing from it.
  EXPECT_EQ(shell.opened_urls(),
            (std::vector<std::string>{"https://example.com/", "mailto:support@example.com"}));
  EXPECT_EQ(shell.opened_folders(), (std::vector<std::string>{temp.path().string()}));
  EXPECT_EQ(shell.page_version(), "1.2.3");
}

TEST(HeadlessShell, CallsAfterTheLoopEndedBreakInsteadOfHanging) {
  HeadlessShell shell(options());
  // An exit before run() is remembered, so the loop ends at once with that code.
  shell.exit(0);
  EXPECT_EQ(shell.run(nullptr), 0);
  auto late = shell.page_invoke("late", "{}");
  // No loop is left to answer, so the promise is broken and get() throws where it would otherwise
  // block forever.
  EXPECT_THROW(late.get(), std::future_error);
}

}  // namespace
