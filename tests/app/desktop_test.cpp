/*
 * Drives the desktop shell glue through an AppHarness: tray building, window close, quit, menu
 * picks, icon clicks, login start and the preference commands. Each test starts a harness on its
 * own temp folder, sends shell input as a user would, flushes the UI thread or waits for the exit,
 * and then reads the window log, the recorded events and the exit code. The later fixture adds a
 * placed executable and works on two files, the autostart entry and settings.json, which must
 * change together or not at all. Settings written before a harness starts decide how it behaves,
 * so the order of writing and starting matters.
 */
#include "app/desktop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/window_events.h"
#include "app_harness.h"
#include "platform/os/autostart.h"
#include "platform/os/executable.h"
#include "support/fault_injector.h"
#include "support/inline_executors.h"
#include "support/temp_dir.h"

namespace {

using hub::app::App;
using hub::os::FileOp;
using hub::shell::TrayIconEvent;
using hub::test::AppHarness;
using hub::test::Fault;
using hub::test::FaultInjector;

// The window log entries that bringing the window to the front must leave. Tests compare the whole
// vector, so a missing, extra or reordered step fails.
const std::vector<std::string> shown = {"show", "unminimize", "focus"};

// Members are built in declaration order: temp_ must come first, because config_home_ points
// XDG_CONFIG_HOME into it. Harnesses are started inside the tests, after the variable is set, so
// the user's real autostart folder is not touched.
class Desktop : public ::testing::Test {
 protected:
  std::filesystem::path app_data() const { return temp_ / "appdata"; }
  // Follows from XDG_CONFIG_HOME being temp_/config: the entry is looked for in the autostart
  // folder below it.
  std::filesystem::path entry() const { return temp_ / "config" / "autostart" / "com.dadezazuz.hub.desktop"; }
  // Takes raw text rather than a JSON value, so that tests can also store a file that does not
  // parse.
  void settings(const std::string& json) const { temp_.write("appdata/settings.json", json); }

  // A harness with the tray built on the UI thread, as the setup step does it.
  std::unique_ptr<AppHarness> started(bool tray_host, std::vector<std::string> args = {},
                                      bool with_icon = true) const {
    // A copy, so that clearing the icon for one harness leaves context_ intact for the next one
    // started by the same test.
    auto context = context_;
    if (!with_icon) context.icon_png.clear();
    auto harness = std::make_unique<AppHarness>(std::move(context), app_data(), std::move(args), tray_host);
    App& app = harness->app();
    // With no active jobs the quit gate passes by default; tests that need a refusal replace this
    // function afterwards.
    app.has_active_jobs = [] { return false; };
    // The lambda keeps a reference to the app. That holds because the harness lives on the heap:
    // returning the unique_ptr moves the pointer, not the app.
    EXPECT_TRUE(harness->on_ui([&app] {
      app.shell.set_close_handler([&app] { hub::app::on_window_event(app); });
      // Must succeed even without a tray host or an icon. A missing tray is not an error of the
      // setup step; it shows in tray_available() instead.
      EXPECT_TRUE(hub::app::build_tray(app).ok());
    }));
    return harness;
  }

  // Returns what was logged since a test noted the log's size. With 3 entries noted and 6 there
  // now, the last 3 come back. The clamp to log.size() keeps the start iterator inside the vector
  // and gives an empty result when nothing follows.
  static std::vector<std::string> log_after(AppHarness& harness, std::size_t start) {
    const auto log = harness.shell().window_log();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(start, log.size())), log.end()};
  }

  hub::test::TempDir temp_;
  hub::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (temp_ / "config").string()};
  hub::context::AppContext context_ = hub::test::product_context();
};

TEST_F(Desktop, TrayHasItsIdentityAndThreeItemsInOrder) {
  auto harness = started(true);
  const auto tray = harness->shell().tray();
  // Fatal on purpose: the lines below dereference the optional, and the size check further down
  // guards the indexing in the same way.
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "ostrevan-hub");
  EXPECT_EQ(tray->tooltip, "Ostrevan Hub");
  EXPECT_FALSE(tray->icon_png.empty());
  ASSERT_EQ(tray->items.size(), 3u);
  EXPECT_EQ(tray->items[0].id, "hub-open");
  EXPECT_EQ(tray->items[0].label, "Open Ostrevan Hub");
  EXPECT_EQ(tray->items[1].id, "hub-updates");
  EXPECT_EQ(tray->items[1].label, "Check for Hub updates");
  EXPECT_EQ(tray->items[2].id, "hub-quit");
  EXPECT_EQ(tray->items[2].label, "Quit");
  EXPECT_TRUE(harness->app().desktop.tray_available());
}

// Both causes end with no available tray, but they differ in what is printed: a missing host warns
// on stderr, an empty icon stays silent.
TEST_F(Desktop, NoTrayHostOrNoIconLeavesTheTrayUnavailable) {
  testing::internal::CaptureStderr();
  auto no_host = started(false);
  // Reading the captured text also ends the capture, which must happen before the second one can
  // begin.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Hub tray unavailable; background window hiding disabled\n");
  EXPECT_FALSE(no_host->app().desktop.tray_available());

  testing::internal::CaptureStderr();
  auto no_icon = started(true, {}, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(no_icon->app().desktop.tray_available());
  EXPECT_FALSE(no_icon->shell().tray().has_value());
}

// Hiding needs both a tray and the exact text "true". Other spellings, an empty text, a missing
// key and a file that is not JSON all count as off, and then closing the window ends the app.
TEST_F(Desktop, CloseHidesOnlyWithCloseToTrayExactlyTrueAndATray) {
  const struct {
    const char* settings;
    bool tray;
    bool hides;
  } cases[] = {
      {R"({"close_to_tray": "true"})", true, true},   {R"({"close_to_tray": "true"})", false, false},
      {R"({"close_to_tray": "True"})", true, false},  {R"({"close_to_tray": "1"})", true, false},
      {R"({"close_to_tray": ""})", true, false},      {R"({})", true, false},
      {R"({"close_to_tray": "false"})", true, false}, {"not json", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.tray ? " with tray" : " without tray"));
    settings(c.settings);
    // Cases without a tray print the tray warning at start. It is captured and dropped here to
    // keep the test output readable.
    testing::internal::CaptureStderr();
    auto harness = started(c.tray);
    (void)testing::internal::GetCapturedStderr();
    // Taken after the start, so entries logged while starting are not mistaken for the effect of
    // the close request.
    const std::size_t before = harness->shell().window_log().size();
    harness->shell().request_close();
    if (c.hides) {
      // The close is handled on the UI thread; without the flush the log could be read before the
      // hide is in it.
      ASSERT_TRUE(harness->flush());
      EXPECT_EQ(log_after(*harness, before), std::vector<std::string>{"hide"});
      EXPECT_FALSE(harness->exit_code().has_value());
    } else {
      // Here the close goes through to an exit with code 0, and the window still counts as
      // visible, so it was not hidden on the way out.
      EXPECT_EQ(harness->wait_for_exit(), 0);
      EXPECT_TRUE(harness->shell().window().visible);
    }
    EXPECT_TRUE(harness->shell().events().empty());
  }
}

TEST_F(Desktop, QuitFromTheMenuExitsOnlyWhenTheGatePasses) {
  {
    // The inner block ends this harness before the loop below starts others.
    auto harness = started(true);
    harness->shell().pick_tray_item("hub-quit");
    EXPECT_EQ(harness->wait_for_exit(), 0);
  }
  // The middle row has both reasons to refuse and expects the update sentence, which fixes the
  // order of the two checks: updating first, then jobs.
  const struct {
    bool updating;
    bool jobs;
    const char* warning;
  } refusals[] = {
      {false, true, "\"Wait for plugin activity to finish before quitting or updating the Hub.\""},
      {true, true, "\"Wait for the Hub update to finish.\""},
      {true, false, "\"Wait for the Hub update to finish.\""},
  };
  for (const auto& r : refusals) {
    auto harness = started(true);
    App& app = harness->app();
    app.desktop.set_updating(r.updating);
    const bool jobs = r.jobs;
    app.has_active_jobs = [jobs] { return jobs; };
    // Hidden first, so that the refusal has a window to bring back. The flush puts the hide into
    // the log before its size is noted, leaving only the refusal's own entries after that mark.
    harness->shell().hide_window();
    ASSERT_TRUE(harness->flush());
    const std::size_t before = harness->shell().window_log().size();
    harness->shell().pick_tray_item("hub-quit");
    ASSERT_TRUE(harness->flush());
    EXPECT_FALSE(harness->exit_code().has_value());
    EXPECT_EQ(log_after(*harness, before), shown);
    ASSERT_EQ(harness->shell().events().size(), 1u);
    EXPECT_EQ(harness->shell().events()[0].name, "desktop-warning");
    // The payload is JSON text, so the sentence is expected with its quotation marks.
    EXPECT_EQ(harness->shell().events()[0].payload_json, r.warning);
    // A refused quit must leave the tray in place, since it may be the only way back to a hidden
    // window.
    EXPECT_TRUE(harness->shell().tray().has_value());

    // Once the work is done, the same quit exits.
    app.desktop.set_updating(false);
    app.has_active_jobs = [] { return false; };
    harness->shell().pick_tray_item("hub-quit");
    EXPECT_EQ(harness->wait_for_exit(), 0);
  }
}

// Both items bring the window up, but only the update item sends an event. The app does not check
// for updates itself here: it asks the page to, with a JSON null as payload.
TEST_F(Desktop, MenuItemsShowTheWindowAndAskThePageToCheck) {
  auto harness = started(true);
  auto& shell = harness->shell();
  std::size_t before = shell.window_log().size();
  shell.pick_tray_item("hub-open");
  ASSERT_TRUE(harness->flush());
  EXPECT_EQ(log_after(*harness, before), shown);
  EXPECT_TRUE(shell.events().empty());

  before = shell.window_log().size();
  shell.pick_tray_item("hub-updates");
  ASSERT_TRUE(harness->flush());
  EXPECT_EQ(log_after(*harness, before), shown);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "hub-check-update");
  EXPECT_EQ(shell.events()[0].payload_json, "null");

  before = shell.window_log().size();
  // Ids must match exactly: an unknown one, another case, a trailing space and an empty id do
  // nothing. The event count stays at 1 because the event from the update item above is still
  // recorded.
  for (const char* id : {"hub-other", "HUB-OPEN", "hub-open ", ""}) shell.pick_tray_item(id);
  ASSERT_TRUE(harness->flush());
  EXPECT_EQ(log_after(*harness, before), std::vector<std::string>{});
  EXPECT_EQ(shell.events().size(), 1u);
  EXPECT_FALSE(harness->exit_code().has_value());
}

// Kind, button and state must all match. A left press is ignored and its release acts, so one
// click shows the window once rather than twice.
TEST_F(Desktop, OnlyAReleasedLeftClickOnTheIconShowsTheWindow) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::State;
  const TrayIconEvent ignored[] = {
      {Kind::click, Button::left, State::pressed},         {Kind::click, Button::right, State::released},
      {Kind::click, Button::right, State::pressed},        {Kind::click, Button::middle, State::released},
      {Kind::double_click, Button::left, State::released}, {Kind::enter, Button::left, State::released},
      {Kind::move, Button::left, State::released},         {Kind::leave, Button::left, State::released},
  };
  auto harness = started(true);
  auto& shell = harness->shell();
  const std::size_t before = shell.window_log().size();
  // All eight events share one starting mark, so a single empty comparison covers them. The same
  // mark still serves for the accepted click, as nothing was logged in between.
  for (const auto& event : ignored) shell.send_tray_icon_event(event);
  ASSERT_TRUE(harness->flush());
  EXPECT_EQ(log_after(*harness, before), std::vector<std::string>{});

  shell.send_tray_icon_event({Kind::click, Button::left, State::released});
  ASSERT_TRUE(harness->flush());
  EXPECT_EQ(log_after(*harness, before), shown);
  EXPECT_TRUE(shell.events().empty());
}

// Three conditions must hold together: the setting is exactly "true", the login switch was passed,
// and there is a tray. Without a tray a hidden window could not be brought back from an icon, so
// it stays visible.
TEST_F(Desktop, LoginStartMinimizesOnlyWithTheSettingAndATray) {
  const struct {
    const char* settings;
    bool from_login;
    bool tray;
    bool hidden;
  } cases[] = {
      {R"({"start_minimized": "true"})", true, true, true},
      {R"({"start_minimized": "true"})", true, false, false},
      {R"({"start_minimized": "true"})", false, true, false},
      {R"({"start_minimized": "True"})", true, true, false},
      {R"({"start_minimized": "false"})", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings << " from_login=" << c.from_login << " tray=" << c.tray);
    settings(c.settings);
    // The unrelated argument comes first, so the login switch has to be recognised when it is not
    // the first one given.
    std::vector<std::string> args = {"--other"};
    if (c.from_login) args.emplace_back("--from-login");
    testing::internal::CaptureStderr();
    auto harness = started(c.tray, args);
    (void)testing::internal::GetCapturedStderr();
    // Waits until the UI thread has done its start work before the visibility is read.
    ASSERT_TRUE(harness->flush());
    EXPECT_EQ(harness->shell().window().visible, !c.hidden);
  }
}

// --- start at login and the preference commands ---

class LoginStart : public Desktop {
 protected:
  void SetUp() override {
    harness_ = started(true);
    placed_.emplace(temp_ / "lib" / "ostrevan-hub");
  }
  App& app() { return harness_->app(); }
  void install_uninstaller() const { temp_.write("lib/uninstall", "#!/bin/sh\n"); }
  void place_entry(const std::string& text) const {
    temp_.write("config/autostart/com.dadezazuz.hub.desktop", text);
  }
  // The defaults are real values, not "leave as is": set(true) also asks for both window
  // preferences to be off.
  hub::Result<hub::app::DesktopPreferences> set(bool login, bool minimized = false, bool to_tray = false) {
    return hub::app::set_desktop_preferences(app(), login, minimized, to_tray);
  }

  std::unique_ptr<AppHarness> harness_;
  // Declared last, so it is destroyed before the harness; the temp folder of the base class
  // outlives both.
  std::optional<hub::os::ScopedRunningExecutable> placed_;
};

TEST_F(LoginStart, PreferencesAreReadFromEntrySettingsAndTray) {
  auto initial = hub::app::get_desktop_preferences(app());
  ASSERT_TRUE(initial.ok()) << initial.error();
  EXPECT_EQ(*hub::json::dump_compact(hub::app::to_json(*initial)),
            R"({"start_at_login_supported":true,"start_at_login":false,"start_minimized":false,)"
            R"("close_to_tray":false,"tray_available":true})");

  // "yes" is not "true", so close_to_tray reads as false while start_minimized reads as true. An
  // entry that carries no disabling key counts as on.
  settings(R"({"start_minimized": "true", "close_to_tray": "yes"})");
  place_entry("[Desktop Entry]\nExec=x\n");
  auto on = hub::app::get_desktop_preferences(app());
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->start_at_login);
  EXPECT_TRUE(on->start_minimized);
  EXPECT_FALSE(on->close_to_tray);

  // Either key turns the entry off although the file exists, so the mere presence of the file does
  // not decide the answer.
  for (const char* off :
       {"[Desktop Entry]\nHidden=true\n", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"}) {
    place_entry(off);
    EXPECT_FALSE(hub::app::get_desktop_preferences(app())->start_at_login) << off;
  }
}

TEST_F(LoginStart, EnablingNeedsTheUninstallFileBesideTheExecutable) {
  auto refused = set(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Install the Hub with its setup installer before enabling login startup.");
  // A folder with the right name must not satisfy the check; it has to be a file.
  std::filesystem::create_directories(temp_ / "lib" / "uninstall");
  refused = set(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Install the Hub with its setup installer before enabling login startup.");
  // Neither file may appear after a refusal: the check runs before anything is written.
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(std::filesystem::exists(app_data() / "settings.json"));

  // The folder has to go first, as a file cannot be written at a path that a folder occupies.
  std::filesystem::remove(temp_ / "lib" / "uninstall");
  install_uninstaller();
  auto enabled = set(true, true, true);
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_TRUE(enabled->start_at_login);
  EXPECT_TRUE(enabled->start_minimized);
  EXPECT_TRUE(enabled->close_to_tray);
  EXPECT_EQ(hub::test::read_file(entry()),
            hub::os::autostart_entry_text("Ostrevan Hub", temp_ / "lib" / "ostrevan-hub", "--from-login"));
  // The two window preferences are stored as the texts "true", the form the other tests read back.
  // The login choice is checked through the entry file instead.
  const auto saved = hub::load_settings(hub::AppData(app_data()));
  EXPECT_EQ(saved.at("start_minimized"), "true");
  EXPECT_EQ(saved.at("close_to_tray"), "true");

  // Already on: no file needed. A user-disabled entry counts as off and needs it again.
  std::filesystem::remove(temp_ / "lib" / "uninstall");
  EXPECT_TRUE(set(true).ok());
  place_entry("[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(set(true).error(), "Install the Hub with its setup installer before enabling login startup.");

  install_uninstaller();
  ASSERT_TRUE(set(true).ok());
  // Enabling over an entry that was switched off must replace it with one that counts as on, not
  // merely leave a file there.
  EXPECT_TRUE(hub::os::autostart_text_enabled(hub::test::read_file(entry())));
  auto disabled = set(false);
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled->start_at_login);
  // Turning login start off deletes the entry rather than marking it hidden.
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(LoginStart, ExecLineQuotesAPathWithSpacePercentQuoteAndDollar) {
  install_uninstaller();
  const auto odd = temp_ / "my hub 100% \"x\" $HOME" / "ostrevan-hub";
  // The check looks beside the running executable, so this folder needs its own uninstall file
  // once the executable is moved below.
  temp_.write("my hub 100% \"x\" $HOME/uninstall", "#!/bin/sh\n");
  const hub::os::ScopedRunningExecutable placed(odd);
  ASSERT_TRUE(set(true).ok());
  const std::string text = hub::test::read_file(entry());
  // In the file, 100% becomes 100%%, each inner quote becomes two backslashes and a quote, and
  // $HOME gets two backslashes in front. A percent sign starts a field code in an Exec line, hence
  // the doubling. The backslashes are doubled because a desktop entry is unescaped twice: once as
  // a string value, once as a quoted argument.
  const std::string expected_exec = "Exec=\"" + (temp_.path().string()) +
                                    "/my hub 100%% \\\\\"x\\\\\" \\\\$HOME/ostrevan-hub\" --from-login\n";
  EXPECT_NE(text.find(expected_exec), std::string::npos) << text;
}

// The entry is written before the settings are saved. When the save fails, the entry must go
// again, or login start would be on although the caller was told of a failure.
TEST_F(LoginStart, FailedSaveAfterEnablingRemovesTheEntryAgain) {
  install_uninstaller();
  settings("{ not json");
  // The expected sentence comes from the same loading function, so the test does not depend on the
  // parser's wording.
  auto expected = hub::load_settings_for_change(hub::AppData(app_data()), "desktop preferences");
  ASSERT_FALSE(expected.ok());
  auto answer = set(true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), expected.error());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // The unreadable settings file keeps its bytes; it is not replaced with defaults.
  EXPECT_EQ(hub::test::read_file(app_data() / "settings.json"), "{ not json");
}

// Covers both directions: enabling over a disabled entry, which overwrites it, and disabling an
// enabled one, which deletes it. Each time the old text must return byte for byte, including the
// line Exec=old, which a freshly made entry would not have.
TEST_F(LoginStart, FailedSavePutsBackTheEntryThatWasThere) {
  install_uninstaller();
  const std::string user_disabled = "[Desktop Entry]\nExec=old\nHidden=true\n";
  const std::string enabled = "[Desktop Entry]\nExec=old\n";
  const struct {
    std::string before;
    bool login;
  } cases[] = {{user_disabled, true}, {enabled, false}};
  for (const auto& c : cases) {
    place_entry(c.before);
    // Lives for one round, so the fault is gone before the next round places its entry.
    FaultInjector faults;
    // Settings are written to a temporary file and renamed into place. Failing the rename with
    // EIO, which is error 5, breaks the save at its last step, after the entry was changed.
    faults.inject(Fault::on(FileOp::rename).at("*/appdata/settings.tmp-*").with(EIO));
    auto answer = set(c.login);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "can't save install location: Input/output error (os error 5)");
    EXPECT_EQ(hub::test::read_file(entry()), c.before);
  }
}

// No uninstall file is needed because the entry is already on. A failed save must leave the user's
// own entry as it was.
TEST_F(LoginStart, FailedSaveWithTheLoginStateUnchangedLeavesTheEntry) {
  place_entry("[Desktop Entry]\nExec=mine\n");
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::rename).at("*/appdata/settings.tmp-*").with(EIO));
  auto answer = set(true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "can't save install location: Input/output error (os error 5)");
  EXPECT_EQ(hub::test::read_file(entry()), "[Desktop Entry]\nExec=mine\n");
  // Off and staying off: nothing to restore, and no restore failure appended.
  std::filesystem::remove(entry());
  answer = set(false);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "can't save install location: Input/output error (os error 5)");
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(LoginStart, FailedRestoreIsAppendedToTheSaveSentence) {
  install_uninstaller();
  settings("{ not json");
  const std::string save_error =
      hub::load_settings_for_change(hub::AppData(app_data()), "desktop preferences").error();
  FaultInjector faults;
  // There was no entry before, so undoing means removing the new one. Failing that removal with
  // EBUSY, which is error 16, makes the undo itself fail, and both sentences must reach the
  // caller.
  faults.inject(Fault::on(FileOp::remove).at("*/autostart/com.dadezazuz.hub.desktop").with(EBUSY));
  auto answer = set(true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            save_error + "; could not restore login startup: Cannot remove login startup settings (16)");
}

TEST_F(LoginStart, RefusalsChangeNothingAndComeInOrder) {
  // No tray: refused before the login state is even read.
  testing::internal::CaptureStderr();
  // A second app on the same folders but without a tray; the fixture's own app keeps its tray for
  // the later steps.
  auto no_tray = started(false);
  (void)testing::internal::GetCapturedStderr();
  {
    FaultInjector faults;
    // Makes reading the entry fail with EACCES, which is error 13. As the tray sentence still
    // comes back below, the tray check must run before the entry is read.
    faults.inject(Fault::on(FileOp::read_file).at("*/autostart/*").with(EACCES));
    place_entry("[Desktop Entry]\n");
    // Each preference that depends on the tray is asked for alone, so each must be refused by
    // itself.
    for (const auto& [minimized, to_tray] : {std::pair{true, false}, std::pair{false, true}}) {
      auto refused = hub::app::set_desktop_preferences(no_tray->app(), false, minimized, to_tray);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "Tray icon is unavailable. Keep the Hub window visible.");
    }
    // Unreadable entry: its own sentence for the change, with a prefix for the read.
    EXPECT_EQ(set(false).error(), "Cannot read login startup settings (13)");
    EXPECT_EQ(hub::app::get_desktop_preferences(app()).error(),
              "Cannot read login startup: Cannot read login startup settings (13)");
  }
  EXPECT_TRUE(std::filesystem::exists(entry()));

  // A failed entry write.
  std::filesystem::remove(entry());
  // Needed to get past the installer check, so that the write of the entry is the step that fails.
  install_uninstaller();
  {
    FaultInjector faults;
    faults.inject(Fault::on(FileOp::write_all).at("*/autostart/*").with(EIO));
    EXPECT_EQ(set(true).error(), "Cannot change login startup: Cannot save login startup settings (5)");
  }
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // No settings file either: a failed entry write ends the change before the save.
  EXPECT_FALSE(std::filesystem::exists(app_data() / "settings.json"));

  // A poisoned operations lock.
  try {
    // An exception that leaves while the guard is held poisons the lock. Later calls must then be
    // refused, even one such as set(false) that would change nothing.
    auto guard = app().operations_lock.take();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(set(false).error(), "Settings are busy");
}

TEST_F(LoginStart, CommandRowsReadTheirArguments) {
  hub::app::Dispatcher dispatcher(hub::test::inline_executors());
  hub::app::add_desktop_commands(dispatcher, app());
  std::optional<hub::Result<hub::json::Value>> answer;
  // With inline executors the answer is there when invoke returns, so it can be read without
  // waiting. The reset beforehand keeps an earlier call's answer from being taken for this one.
  auto call = [&](const std::string& name, hub::json::Value args) {
    answer.reset();
    EXPECT_TRUE(dispatcher.invoke(name, std::move(args),
                                  [&](hub::Result<hub::json::Value> r) { answer = std::move(r); }));
    return answer.has_value() && answer->ok() ? *hub::json::dump_compact(answer->value()) : answer->error();
  };
  EXPECT_EQ(call("get_desktop_preferences", hub::json::Value::object()),
            R"({"start_at_login_supported":true,"start_at_login":false,"start_minimized":false,)"
            R"("close_to_tray":false,"tray_available":true})");
  EXPECT_EQ(call("set_desktop_preferences",
                 hub::json::Value{{"startAtLogin", false}, {"startMinimized", true}, {"closeToTray", false}}),
            R"({"start_at_login_supported":true,"start_at_login":false,"start_minimized":true,)"
            R"("close_to_tray":false,"tray_available":true})");
  // A missing boolean is an error, not a silent false. Argument names are camel case, while the
  // keys of the reply use underscores.
  EXPECT_EQ(
      call("set_desktop_preferences", hub::json::Value{{"startAtLogin", false}, {"startMinimized", true}}),
      "Invalid argument `closeToTray` of command `set_desktop_preferences`: expected a boolean");
}

}  // namespace
