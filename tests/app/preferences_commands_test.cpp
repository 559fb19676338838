// The preference rows of the command table: argument reading, the answers' bytes, the sensor service
// as the setup step registers it and as the final exit leaves it.
#include <gtest/gtest.h>

#include "app/desktop.h"
#include "app/preferences_commands.h"
#include "app_harness.h"
#include "support/inline_executors.h"

namespace {

using hub::json::Value;

// Runs the rows on a temp folder with settings already in place: the file is written before the
// service is registered, and both command sets share one dispatcher and one app.
class PreferenceRows : public ::testing::Test {
 protected:
  // `harness_` is built from `dir_.path()`, which works because `dir_` is declared first; the
  // members' order must stay.
  PreferenceRows() : harness_(hub::test::product_context(), dir_.path()) {
    // The value is the text "true", not a JSON boolean; the first test expects `enabled` to be
    // false with it.
    dir_.write("settings.json", R"({"vantrel_enabled": "true"})");
    hub::app::register_vantrel_service(harness_.app());
    hub::app::add_preferences_commands(dispatcher_, harness_.app());
    hub::app::add_desktop_commands(dispatcher_, harness_.app());
  }

  // Gives back the compact JSON on success and the bare error text on failure, so one string
  // comparison covers both. The answer is read as soon as `invoke` returns, so the callback, which
  // writes to a local, must have run by then.
  std::string call(const std::string& name, Value args) {
    std::optional<hub::Result<Value>> answer;
    EXPECT_TRUE(
        dispatcher_.invoke(name, std::move(args), [&](hub::Result<Value> r) { answer = std::move(r); }));
    if (!answer) return "no answer";
    return answer->ok() ? *hub::json::dump_compact(answer->value()) : answer->error();
  }

  hub::test::TempDir dir_;
  hub::test::AppHarness harness_;
  hub::app::Dispatcher dispatcher_{hub::test::inline_executors()};
};

TEST_F(PreferenceRows, AnswerThroughTheTable) {
  EXPECT_EQ(
      call("get_vantrel_service", Value::object()),
      R"({"enabled":false,"supported":false,"status":"unavailable",)"
      R"("detail":"The VanTrel sensor backend currently supports Apple Silicon Macs only.","snapshot":null})");
  // Saving `vantrelEnabled` as false moves the status from "unavailable" to "off", and the reply
  // carries the new state.
  EXPECT_EQ(call("set_hub_preferences", Value{{"formats", {"vst3"}}, {"vantrelEnabled", false}}),
            R"({"formats":["vst3"],"service":{"enabled":false,"supported":false,"status":"off",)"
            R"("detail":"Off. No sensors are being read.","snapshot":null},"au_path":null})");
  // Reading back must give the same bytes as the save did.
  EXPECT_EQ(call("get_hub_preferences", Value::object()),
            R"({"formats":["vst3"],"service":{"enabled":false,"supported":false,"status":"off",)"
            R"("detail":"Off. No sensors are being read.","snapshot":null},"au_path":null})");

  // The row must still answer once the service has been stopped.
  hub::app::stop_vantrel_service(harness_.app());
  EXPECT_EQ(call("get_vantrel_service", Value::object()),
            R"({"enabled":false,"supported":false,"status":"off","detail":"Off. No sensors are being read.",)"
            R"("snapshot":null})");
}

TEST_F(PreferenceRows, ArgumentsAreCheckedBeforeAnythingIsRead) {
  // One wrong element refuses the whole list, and a missing key gets the same sentence as a
  // mistyped one.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value{{"formats", "vst3"}, {"vantrelEnabled", false}},
       "Invalid argument `formats` of command `set_hub_preferences`: expected a list of texts"},
      {Value{{"formats", {"vst3", 3}}, {"vantrelEnabled", false}},
       "Invalid argument `formats` of command `set_hub_preferences`: expected a list of texts"},
      {Value{{"formats", {"vst3"}}},
       "Invalid argument `vantrelEnabled` of command `set_hub_preferences`: expected a boolean"},
  };
  for (const auto& [args, sentence] : cases) EXPECT_EQ(call("set_hub_preferences", args), sentence);
  // Still "unavailable": had a refused call applied its false, the status would now be "off", as
  // in the first test.
  EXPECT_EQ(call("get_vantrel_service", Value::object()).find("unavailable") != std::string::npos, true);
}

TEST_F(PreferenceRows, AnUnreadableSettingsFileIsNamedWithWhatWasBeingSaved) {
  // The login entry is looked at too: it must be a temp one, never the user's own.
  const hub::test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  dir_.write("settings.json", "{ not json");
  const std::string file = (dir_.path() / "settings.json").string();
  // The expected reason comes from the loader itself, so the parser's wording isn't fixed here.
  const std::string reason = hub::load_settings_for_change(hub::AppData(dir_.path())).error();
  // Drops what the loader puts before "Could not read ", since each command has its own opening,
  // such as "can't save hub preferences: ".
  const std::string read_failure = reason.substr(reason.find("Could not read "));
  ASSERT_TRUE(read_failure.starts_with("Could not read " + file + ": ")) << reason;
  ASSERT_TRUE(read_failure.ends_with(". The file was left unchanged.")) << reason;

  const struct {
    std::string command;
    Value args;
    std::string saving;
  } cases[] = {
      {"set_hub_preferences", Value{{"formats", {"vst3"}}, {"vantrelEnabled", false}}, "hub preferences"},
      {"set_desktop_preferences",
       Value{{"startAtLogin", false}, {"startMinimized", false}, {"closeToTray", false}},
       "desktop preferences"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), "can't save " + c.saving + ": " + read_failure) << c.command;
    // The broken text must survive each refusal, which also gives the second command the same file
    // to fail on.
    EXPECT_EQ(hub::test::read_file(dir_.path() / "settings.json"), "{ not json") << c.command;
  }
}

}  // namespace
