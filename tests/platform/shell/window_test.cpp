// The real window under Xvfb: the page loads from the app's scheme, talks through the bridge and gets
// an event; a call handler and a task of the loop that throw end only themselves; the window maps with
// its title and size; no tray without a tray host; a screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/shell/assets.h"
#include "platform/shell/gtk_shell.h"

namespace hub::test {
const shell::AssetTable& window_assets();
}

namespace {

// Serves both as the window's title and, between ^ and $, as the search pattern in a quoted shell
// command, so it must stay free of quotes and pattern characters.
constexpr const char* title = "Hub Window Test";

// Output of a fixed command line of this test.
std::string command_output(const std::string& command) {
  // A command that cannot start gives an empty string, just like one that prints nothing; the
  // caller treats both as no window found.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // fgets takes at most 511 characters at a time, so a longer line arrives in pieces that are
  // joined again.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// Skips the name, the colon and the space, then reads the number: for "Width: 960" that is 5 + 2
// characters, giving 960. Returns -1 when the name is absent, which no expected size equals.
int xwininfo_value(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ": ");
  if (at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + name.size() + 2);
}

// Filled by the call handler on the UI thread and awaited by the checker thread, so access goes
// through the mutex until both are done.
struct PageReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> ready;
  std::optional<nlohmann::json> event;
  std::optional<std::string> error;
  // Call with the mutex held. An error ends the wait at once; otherwise both the ready report and
  // the event must have come.
  bool finished() const { return error.has_value() || (ready.has_value() && event.has_value()); }
};

TEST(GtkShellWindow, PageRoundTripEventsTitleSizeAndScreenshot) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  hub::shell::ShellOptions options;
  options.identifier = "com.dadezazuz.hub.shelltest";
  options.app_version = "9.8.7";
  options.assets = &hub::test::window_assets();
  options.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  auto made = hub::shell::make_gtk_shell(options);
  ASSERT_TRUE(made.ok()) << made.error();
  hub::shell::Shell& shell = **made;

  PageReports reports;
  // Only the call handler adds to this list, on the UI thread, so it needs no lock; it is cleared
  // after the loop has ended.
  std::vector<std::jthread> workers;
  shell.set_call_handler([&](std::string command, std::string args, hub::shell::Reply reply) {
    EXPECT_TRUE(shell.is_ui_thread());
    if (command == "echo") {
      // Answered from another thread, as the application's command thread does.
      workers.emplace_back([reply, args] { reply.resolve("{\"echoed\":" + args + "}"); });
    } else if (command == "fail") {
      reply.reject("Nothing to see here.");
    } else if (command == "throw") {
      // The reply is neither resolved nor rejected here; the page must still get an answer, which
      // is checked below as "thrown".
      throw std::runtime_error("the call handler failed");
    } else if (command == "report") {
      const auto message = nlohmann::json::parse(args);
      {
        // Held only while storing, so the woken checker does not find the mutex still taken.
        const std::lock_guard lock(reports.mutex);
        const std::string kind = message.at("kind");
        if (kind == "ready") reports.ready = message.at("data");
        if (kind == "event") reports.event = message.at("data");
        if (kind == "error") reports.error = message.at("data").dump();
      }
      reports.changed.notify_all();
      reply.resolve("null");
      // The event is sent only after the page has reported ready, and from a worker thread, so
      // emit is also tried off the UI thread. U+2028 and the closing script tag can break script
      // text that data is pasted into.
      if (message.at("kind") == "ready") {
        workers.emplace_back([&shell] { shell.emit("ping", "{\"n\":42,\"text\":\"\\u2028</script>\"}"); });
      }
    }
  });

  hub::shell::WindowSettings window;
  window.title = title;
  window.width = 960;
  window.height = 640;
  window.min_width = 820;
  window.min_height = 540;
  window.url_path = "index.html";

  // Starts as true so that the false expected below can come only from create_tray.
  bool tray_available = true;
  std::string window_info;
  std::string screenshot;
  bool timed_out = false;
  std::jthread checker;
  // A task of the loop that throws ends only itself.
  shell.run_on_ui([] { throw std::runtime_error("an idle task failed"); });
  const int code = shell.run([&] {
    ASSERT_TRUE(shell.create_window(window).ok());
    tray_available = shell.create_tray({"hub-shell-test", "\x89PNG", "Tip", {{"open", "Open"}}});
    // Waits on its own thread: blocking the loop's thread would stop the very page calls it waits
    // for.
    checker = std::jthread([&] {
      {
        std::unique_lock lock(reports.mutex);
        // A guard against a hang, not a timing assertion.
        timed_out =
            !reports.changed.wait_for(lock, std::chrono::seconds(90), [&] { return reports.finished(); });
      }
      const std::string ids =
          command_output(std::string("xdotool search --name '^") + title + "$' 2>/dev/null");
      // Keeps the first id if several windows match; without a newline, find gives npos and substr
      // keeps the whole text.
      const std::string id = ids.substr(0, ids.find('\n'));
      if (!id.empty()) window_info = command_output("xwininfo -id " + id);
      std::filesystem::create_directories(HUB_TEST_SCREENSHOT_DIR);
      screenshot = std::string(HUB_TEST_SCREENSHOT_DIR) + "/shell-window.png";
      // Removes the picture of an earlier run, so that a file found afterwards comes from this
      // one.
      std::filesystem::remove(screenshot);
      command_output("import -window root '" + screenshot + "' 2>&1");
      // Reached after a timeout too, so run returns and the checks below can report what went
      // wrong.
      shell.exit(0);
    });
  });
  // After this join the values written by the checker can be read without a lock.
  checker.join();
  // Destroying a jthread joins it, so no worker still uses the shell or a reply after this.
  workers.clear();

  EXPECT_EQ(code, 0);
  ASSERT_FALSE(timed_out) << "the page did not report";
  ASSERT_FALSE(reports.error.has_value()) << *reports.error;
  ASSERT_TRUE(reports.ready.has_value());
  const auto& seen = *reports.ready;
  EXPECT_EQ(seen.at("members"), nlohmann::json::parse(R"(["app","core","event","opener"])"));
  EXPECT_EQ(seen.at("version"), "9.8.7");
  EXPECT_EQ(seen.at("echo"), nlohmann::json::parse(R"({"echoed":{"text":"\u00fcn\u00efcode","n":5}})"));
  EXPECT_EQ(seen.at("failure"), "Nothing to see here.");
  EXPECT_EQ(seen.at("thrown"), hub::shell::dropped_call_sentence);
  EXPECT_EQ(seen.at("refusedOpen"), hub::shell::address_refused_sentence);
  EXPECT_EQ(seen.at("forged"), nlohmann::json::parse(R"({"error":"This call is not allowed."})"));
  EXPECT_EQ(seen.at("popupBlocked"), true);
  EXPECT_TRUE(seen.at("csp").is_null());
  EXPECT_EQ(seen.at("htmlType"), "text/html");
  EXPECT_EQ(seen.at("jsType"), "text/javascript");
  EXPECT_EQ(seen.at("unlistenIsFunction"), true);
  ASSERT_TRUE(reports.event.has_value());
  // Compared as parsed JSON, so the event must survive the trip to the page and back with its
  // special characters, whatever the spacing or escaping.
  EXPECT_EQ(*reports.event, nlohmann::json::parse("{\"n\":42,\"text\":\"\\u2028</script>\"}"));

  EXPECT_FALSE(tray_available);
  ASSERT_FALSE(window_info.empty()) << "no window titled " << title;
  EXPECT_EQ(xwininfo_value(window_info, "Width"), 960) << window_info;
  EXPECT_EQ(xwininfo_value(window_info, "Height"), 640) << window_info;
  EXPECT_NE(window_info.find("IsViewable"), std::string::npos) << window_info;
  std::error_code error;
  EXPECT_GT(std::filesystem::file_size(screenshot, error), 0u) << screenshot;
}

}  // namespace
