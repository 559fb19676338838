// One application-data folder, one Hub: a second start on the same folder (from a session with another
// runtime folder) ends before it serves or writes anything, and a history that no Hub could have
// written is set aside at start. Through hub-test-bridge, the real assembly and setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

const fs::path data_folder_of(const test::TempDir& home) { return home / "config" / "com.dadezazuz.hub"; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_text(entry.path());
  }
  return files;
}

// A private runtime folder of its own, as a session without the first one's XDG_RUNTIME_DIR has.
fs::path private_folder(const test::TempDir& home, const std::string& name) {
  const fs::path folder = home / name;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

Value job(const std::string& id, const std::string& slug, const std::string& status) {
  return Value{{"id", id},
               {"slug", slug},
               {"name", slug},
               {"action", "install"},
               {"formats", {"vst3"}},
               {"version", "1.0.0"},
               {"destination", "VST3: /plugins"},
               {"status", status},
               {"phase", status == "succeeded" ? "Installed" : "Failed"},
               {"pct", status == "succeeded" ? 100 : 0},
               {"detail", nullptr}};
}

void write_history(const test::TempDir& home, const Value& jobs) {
  fs::create_directories(data_folder_of(home));
  std::ofstream(data_folder_of(home) / "install-queue.json", std::ios::binary)
      << Value{{"revision", 7}, {"jobs", jobs}, {"notice", nullptr}}.dump();
}

TEST(DataFolder, ASecondBridgeOnTheSameFolderEndsBeforeItServesOrWrites) {
  const test::TempDir home;
  write_history(home, Value::array({job("1-1-1", "PLVQ", "failed")}));
  test::BridgeProcess first(HUB_TEST_BRIDGE, home.path(),
                            {{"XDG_RUNTIME_DIR", private_folder(home, "run-a").string()}});
  ASSERT_TRUE(
      first.invoke("set_install_location", Value{{"path", (home / "plugins").string()}}).contains("ok"));
  const Value queue_before = first.invoke("get_install_queue");
  const auto files_before = contents_of(data_folder_of(home));

  const auto second = test::start_expecting_exit(
      HUB_TEST_BRIDGE,
      test::bridge_environment(home.path(), {{"XDG_RUNTIME_DIR", private_folder(home, "run-b").string()}}),
      home / "second.err");
  EXPECT_FALSE(second.listened);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error,
            "Could not start the Hub: another Ostrevan Hub is running with the data folder " +
                data_folder_of(home).string() + "\n");
  // Nothing of the first one's files changed, nothing was added, and the first one still serves.
  EXPECT_EQ(contents_of(data_folder_of(home)), files_before);
  EXPECT_EQ(first.invoke("get_install_queue"), queue_before);

  // The claim ends with its process, however it ends: a later start takes the folder.
  first.kill_now();
  test::BridgeProcess later(HUB_TEST_BRIDGE, home.path(),
                            {{"XDG_RUNTIME_DIR", private_folder(home, "run-b").string()}});
  EXPECT_EQ(later.invoke("get_install_location")["ok"]["path"], (home / "plugins").string());
}

TEST(DataFolder, AHistoryWithARepeatedJobIdIsSetAsideAndNoJobIsLeftRunning) {
  const test::TempDir home;
  write_history(home, Value::array({job("X", "PLVQ", "failed"), job("Y", "PLVQ", "succeeded"),
                                    job("X", "FLWMT", "failed")}));
  test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), {});
  const Value loaded = bridge.invoke("get_install_queue");
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_EQ(loaded["ok"]["jobs"], Value::array());
  EXPECT_EQ(loaded["ok"]["notice"],
            "Previous install history could not be read. Your installed plugins were not changed.");

  // Nothing to retry, and nothing holds the folder change back.
  const Value retried = bridge.invoke("retry_failed_installs", Value{{"token", nullptr}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  EXPECT_EQ(retried["ok"]["jobs"], Value::array());
  const Value moved = bridge.invoke("set_install_location", Value{{"path", (home / "plugins").string()}});
  EXPECT_TRUE(moved.contains("ok")) << moved.dump();
}

// A hand-edited settings.json whose install folder is relative, or holds a NUL, is not used: the
// location commands and the destination of a new job name the default folder, with nothing made
// in the Hub's working folder.
TEST(DataFolder, AStoredInstallFolderThatIsNotAnAbsolutePathGivesTheDefaultFolder) {
  for (const std::string stored : {R"("relprobe/dir")", R"("/tmp/relprobe\u0000/dir")"}) {
    SCOPED_TRACE(stored);
    const test::TempDir home;
    fs::create_directories(data_folder_of(home));
    std::ofstream(data_folder_of(home) / "settings.json") << R"({"vst3_dir": )" << stored << "}";
    test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), {});
    const Value location = bridge.invoke("get_install_location");
    ASSERT_TRUE(location.contains("ok")) << location.dump();
    EXPECT_EQ(location["ok"]["custom"], false);
    EXPECT_EQ(location["ok"]["path"], location["ok"]["default_path"]);
    const Value plugin = bridge.invoke("get_plugin_install_location", Value{{"slug", "BXLM"}});
    ASSERT_TRUE(plugin.contains("ok")) << plugin.dump();
    EXPECT_EQ(plugin["ok"]["path"], location["ok"]["default_path"]);
    EXPECT_EQ(plugin["ok"]["requires_approval"], true);
    EXPECT_FALSE(fs::exists("relprobe"));
    EXPECT_FALSE(fs::exists("/tmp/relprobe"));
  }
}

// Every start of a sandboxed Hub reads the same clock before 1970 and is the same process 1, so its
// unique ids repeat those of the last start. Each start's job still gets an id of its own: it finishes,
// and the next start reads the whole history back.
TEST(DataFolder, JobIdsStayDistinctAcrossStartsWithAFrozenClockAndProcessId) {
  const test::TempDir home;
  const std::map<std::string, std::string> sandbox{{"OSTREVAN_HUB_ID_CLOCK_NS", "-1"},
                                                   {"OSTREVAN_HUB_ID_PROCESS", "1"}};
  fs::create_directories(home / "plugins");
  std::vector<std::string> ids;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), sandbox);
    const Value loaded = bridge.invoke("get_install_queue");
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    EXPECT_EQ(loaded["ok"]["notice"], nullptr);
    ASSERT_EQ(loaded["ok"]["jobs"].size(), ids.size());
    if (start == 0) {
      ASSERT_TRUE(
          bridge.invoke("set_install_location", Value{{"path", (home / "plugins").string()}}).contains("ok"));
    }
    // Removing what is not installed needs no site: the job ends at once, one way or the other.
    const Value request{{"slug", "PLVQ"},
                        {"name", "PLVQ"},
                        {"action", "uninstall"},
                        {"formats", Value::array()},
                        {"version", nullptr}};
    const Value queued = bridge.invoke("enqueue_install_jobs", {{"requests", Value::array({request})}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    const std::string id = queued["ok"]["jobs"].back()["id"];
    EXPECT_TRUE(id.starts_with("1-0-")) << id;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    ids.push_back(id);
    const Value settled = bridge.wait_for_queue(test::queue_settled);
    ASSERT_EQ(settled["jobs"].size(), ids.size()) << settled.dump();
    for (const Value& job : settled["jobs"]) EXPECT_NE(job["status"], "running") << settled.dump();
    bridge.kill_now();
  }
}

}  // namespace
}  // namespace hub
