// Hub preferences and the sensor service: the saved formats as read, the refusals that leave
// settings.json byte-identical, the undone save of the sensor switch, the start-up check and the
// service's staleness rule and child ending, on a temp application-data folder.
#include "account/hub_preferences.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace {

using hub::account::HubPreferences;
using hub::account::VantrelService;
using hub::json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Dereferenced without a check, so the value must be one that can be dumped. Comparing the whole
// text makes the order of the keys part of what the tests pin down.
std::string compact(const Value& value) { return *hub::json::dump_compact(value); }

// GoogleTest builds a new fixture for each test, so folder, lock and service state never carry
// over from one test to the next; within one test they persist across saves.
class Preferences : public ::testing::Test {
 protected:
  std::filesystem::path settings_file() const { return dir_.path() / "settings.json"; }
  void write_settings(const std::string& bytes) const { dir_.write("settings.json", bytes); }
  // Read in binary so that comparisons are byte for byte. A missing file reads as empty text here,
  // the same as an empty one.
  std::string settings_bytes() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  hub::Result<HubPreferences> save(std::vector<std::string> formats, bool enabled) {
    return hub::account::set_hub_preferences(app_, lock_, service_, formats, enabled);
  }

  // Declared before app_, whose initializer calls dir_.path(); members are built in declaration
  // order.
  hub::test::TempDir dir_;
  hub::AppData app_{dir_.path()};
  hub::OperationsLock lock_;
  VantrelService service_;
};

TEST_F(Preferences, SavedFormatsReadAsTheSupportedOnes) {
  // default_formats is a JSON text that itself holds JSON, hence the escaped quotes. The rows
  // cover an absent key, an unsupported name, text that does not parse, a list of the wrong type,
  // a bare string instead of a list, and a duplicate. All six must come out as one "vst3".
  const std::vector<std::string> saved = {
      "",  // no default_formats at all
      R"({"default_formats": "[\"au\"]"})",
      R"({"default_formats": "not json"})",
      R"({"default_formats": "[1]"})",
      R"({"default_formats": "\"vst3\""})",
      R"({"default_formats": "[\"vst3\",\"vst3\"]"})",
  };
  for (const auto& bytes : saved) {
    if (bytes.empty()) {
      std::filesystem::remove(settings_file());
    } else {
      write_settings(bytes);
    }
    // The detail is the one a service reports before anything has stopped it; after a save with
    // the switch off it reads differently, as the test of that save shows.
    EXPECT_EQ(compact(to_json(hub::account::get_hub_preferences(app_, service_))),
              R"({"formats":["vst3"],"service":{"enabled":false,"supported":false,"status":"off",)"
              R"("detail":"Off. The sensor backend currently supports Apple Silicon Macs only.",)"
              R"("snapshot":null},"au_path":null})")
        << bytes;
  }
}

// The rows are an empty list, a supported name beside an unsupported one, and a supported name in
// the wrong case. One bad entry refuses the whole list, nothing is filtered out, and names match
// case-sensitively.
TEST_F(Preferences, UnsupportedFormatsAreRefusedAndNothingIsWritten) {
  const std::string before = "{\n  \"vst3_dir\": \"/plugins\"\n}";
  write_settings(before);
  for (const auto& formats : std::vector<std::vector<std::string>>{{}, {"vst3", "au"}, {"VST3"}}) {
    auto answer = save(formats, false);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Choose at least one supported plugin format.");
    // Checked inside the loop, so a write by any single refusal shows at once. The starting bytes
    // hold neither preference key, so an added key would show too.
    EXPECT_EQ(settings_bytes(), before);
  }
}

// Saving does not remove duplicates: two "vst3" entries are answered and stored as two, although
// reading the same stored text back gives one.
TEST_F(Preferences, SwitchedOffSaveKeepsFormatsAsSentAndStopsTheService) {
  // Two settings that this save does not own; they must survive with their values unchanged.
  write_settings("{\n  \"close_to_tray\": \"true\",\n  \"vst3_dir\": \"/plugins\"\n}");
  auto answer = save({"vst3", "vst3"}, false);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(compact(to_json(*answer)),
            R"({"formats":["vst3","vst3"],"service":{"enabled":false,"supported":false,"status":"off",)"
            R"("detail":"Off. No sensors are being read.","snapshot":null},"au_path":null})");
  // The new keys land between the old ones in alphabetical order. The format list is stored as a
  // text, so its quotes are escaped once in the file and once more in this literal.
  EXPECT_EQ(settings_bytes(),
            "{\n  \"close_to_tray\": \"true\",\n  \"default_formats\": \"[\\\"vst3\\\",\\\"vst3\\\"]\",\n"
            "  \"vantrel_enabled\": \"false\",\n  \"vst3_dir\": \"/plugins\"\n}");
}

// The save writes the new values first and restores the old ones when the sensor cannot be
// switched on. A restore must tell an absent key from a present one: absent keys are removed
// again, present ones get their old value back. With no file to begin with, what remains is an
// empty object, not a missing file.
TEST_F(Preferences, SwitchingTheSensorOnIsUndone) {
  struct Case {
    const char* name;
    std::string before;  // empty: no settings file
    std::string after;
  };
  const std::vector<Case> cases = {
      {"keys absent stay absent", "{\n  \"vst3_dir\": \"/p\"\n}", "{\n  \"vst3_dir\": \"/p\"\n}"},
      {"keys present keep their values",
       "{\n  \"default_formats\": \"[\\\"vst3\\\"]\",\n  \"vantrel_enabled\": \"false\"\n}",
       "{\n  \"default_formats\": \"[\\\"vst3\\\"]\",\n  \"vantrel_enabled\": \"false\"\n}"},
      {"no file at all", "", "{}"},
  };
  for (const auto& c : cases) {
    // Clears what the previous round left, so the row without a file really starts without one.
    std::filesystem::remove(settings_file());
    if (!c.before.empty()) write_settings(c.before);
    service_.mark_unavailable();
    auto answer = save({"vst3"}, true);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), "The VanTrel sensor backend currently supports Apple Silicon Macs only.")
        << c.name;
    EXPECT_EQ(settings_bytes(), c.after) << c.name;
    EXPECT_EQ(service_.snapshot().status, "unavailable") << c.name;
  }
}

// The one case where a refused save leaves its values behind: the first write succeeds and the
// write that should undo it does not. The error must then carry both the cause and the failed
// restore.
TEST_F(Preferences, AFailedRestoreSaysBothAndTheNextStartReportsUnavailable) {
  write_settings("{}");
  hub::test::FaultInjector faults;
  // The first save lands; the second (the restore) fails at its temp file.
  faults.inject(
      hub::test::Fault::on(hub::os::FileOp::create_exclusive).at("*settings*").on_call(2).with(ENOSPC));
  auto answer = save({"vst3"}, true);
  ASSERT_FALSE(answer.ok());
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this text. The rest is left open here, and the system's wording is looked for separately.
  EXPECT_EQ(answer.error().rfind("The VanTrel sensor backend currently supports Apple Silicon Macs only. "
                                 "Could not restore the previous preferences: can't save install location: ",
                                 0),
            0u)
      << answer.error();
  EXPECT_NE(answer.error().find("No space left on device"), std::string::npos) << answer.error();
  // The file still holds the first save, with the switch on. That is what makes the start-up check
  // below report the sensor as unavailable.
  EXPECT_NE(settings_bytes().find("\"vantrel_enabled\": \"true\""), std::string::npos);

  // A second service on the same folder stands in for a restart: it has no memory of the failed
  // save and can learn of it only from settings.json.
  VantrelService next_start;
  hub::account::vantrel_startup_check(app_, next_start);
  EXPECT_EQ(next_start.snapshot().status, "unavailable");
}

TEST_F(Preferences, UnreadableSettingsAreRefusedNotOverwritten) {
  write_settings("{not json");
  auto answer = save({"vst3"}, false);
  ASSERT_FALSE(answer.ok());
  // A prefix check again, since what follows depends on the temp folder's path.
  EXPECT_EQ(answer.error().rfind("can't save hub preferences: Could not read ", 0), 0u) << answer.error();
  EXPECT_EQ(settings_bytes(), "{not json");

  // Second round: a directory in the file's place can be neither read nor replaced as a file. It
  // must still be there and still be empty afterwards, so nothing was written into it either.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directory(settings_file());
  answer = save({"vst3"}, false);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(std::filesystem::is_directory(settings_file()));
  EXPECT_TRUE(std::filesystem::is_empty(settings_file()));
}

TEST_F(Preferences, APoisonedLockRefusesTheSave) {
  write_settings("{}");
  try {
    // The guard has to be alive when the exception is thrown: its destructor then runs during
    // unwinding, which poisons the lock. A guard released normally would leave the lock usable and
    // the save would succeed.
    auto guard = lock_.take();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto answer = save({"vst3"}, false);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Settings are busy");
  EXPECT_EQ(settings_bytes(), "{}");
}

// The stored switch is a text compared as it stands: another case, "1" or a leading space all
// count as off.
TEST_F(Preferences, StartupCheckTakesOnlyAnExactTrue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"vantrel_enabled": "true"})", "unavailable"},
      {R"({"vantrel_enabled": "True"})", "off"},
      {R"({"vantrel_enabled": "1"})", "off"},
      {R"({"vantrel_enabled": " true"})", "off"},
      {"{}", "off"},
  };
  for (const auto& [bytes, status] : cases) {
    write_settings(bytes);
    // New in each round, because an "unavailable" from the first row would otherwise show in the
    // later ones.
    VantrelService service;
    hub::account::vantrel_startup_check(app_, service);
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.status, status) << bytes;
    // Holds for the "true" row as well: a saved switch changes the status and the detail but never
    // reports the sensor as enabled.
    EXPECT_FALSE(snapshot.enabled);
    EXPECT_FALSE(snapshot.supported);
    EXPECT_FALSE(snapshot.snapshot.has_value());
    EXPECT_EQ(snapshot.detail,
              status == "off" ? "Off. The sensor backend currently supports Apple Silicon Macs only."
                              : "The VanTrel sensor backend currently supports Apple Silicon Macs only.");
  }
}

TEST(VantrelServiceState, ReadingsGoStaleAfterFiveWholeSeconds) {
  // An arbitrary fixed start. The service gets a clock that reads the local variable by reference,
  // so assigning to it moves the service's time without any waiting.
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  auto now = t0;
  VantrelService service([&now] { return now; });
  service.place_reading_for_test(Value{{"cpu_w", 4.5}}, t0);

  // Both sides of the limit: at 4,999 ms the reading is still given out, at exactly 5,000 ms it is
  // withheld and the status falls back to "starting".
  now = t0 + milliseconds(4999);
  auto fresh = service.snapshot();
  EXPECT_EQ(compact(to_json(fresh)),
            R"({"enabled":true,"supported":true,"status":"running","detail":"Off. The sensor backend )"
            R"(currently supports Apple Silicon Macs only.","snapshot":{"cpu_w":4.5}})");

  now = t0 + seconds(5);
  auto stale = service.snapshot();
  EXPECT_EQ(stale.status, "starting");
  EXPECT_EQ(stale.detail, "Waiting for fresh sensor measurements.");
  EXPECT_FALSE(stale.snapshot.has_value());

  // The report did not change what is stored.
  now = t0 + seconds(1);
  // With the clock set back, the same reading is one second old and is reported again, so age is
  // worked out at each snapshot.
  EXPECT_EQ(compact(to_json(service.snapshot())), compact(to_json(fresh)));

  // Stopping drops the reading and the enabled flag, but supported stays true, unlike in a service
  // that never had a reading.
  service.stop();
  EXPECT_EQ(compact(to_json(service.snapshot())),
            R"({"enabled":false,"supported":true,"status":"off","detail":"Off. No sensors are being read.",)"
            R"("snapshot":null})");
}

TEST(VantrelServiceState, StopEndsAndReapsTheBackEndChild) {
  auto sleeper = hub::os::ChildProcess::start({"sleep", "600"});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  // Copied now, because the child is moved into the service below and must not be asked for its
  // pid afterwards.
  const int pid = sleeper->pid();
  VantrelService service;
  service.place_reading_for_test(Value::object(), std::chrono::steady_clock::now(), std::move(*sleeper));
  service.stop();
  // Reaped: no such process any more (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still be
  // found, so ESRCH shows that the child was waited for and not just killed.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(service.snapshot().status, "off");
}

TEST(VantrelServiceState, StopToleratesAChildThatHasAlreadyGone) {
  // In the first round WNOWAIT leaves the ended child as a zombie for the service to reap. In the
  // second it is already reaped, so the service holds a pid that is no longer its child. Stopping
  // must end in the same state both times.
  for (const bool reaped_elsewhere : {false, true}) {
    auto quick = hub::os::ChildProcess::start({"true"});
    ASSERT_TRUE(quick.ok()) << quick.error();
    siginfo_t info{};
    // Wait for its end; reap it here only in the second round.
    ASSERT_EQ(
        ::waitid(P_PID, static_cast<id_t>(quick->pid()), &info, WEXITED | (reaped_elsewhere ? 0 : WNOWAIT)),
        0);
    VantrelService service;
    service.place_reading_for_test(Value::object(), std::chrono::steady_clock::now(), std::move(*quick));
    service.stop();
    EXPECT_EQ(service.snapshot().detail, "Off. No sensors are being read.");
  }
}

// A program that cannot be executed is reported by start itself as an error, not as a child that
// starts and then ends. The number in the sentence is ENOENT.
TEST(VantrelServiceState, AProgramThatCannotStartIsASentence) {
  auto missing = hub::os::ChildProcess::start({"/nonexistent/sensor-backend"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Cannot start /nonexistent/sensor-backend: No such file or directory (os error 2)");
}

}  // namespace
