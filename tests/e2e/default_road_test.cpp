// The default road through hub-test-bridge: installs into the machine-wide VST3 folder inside the Wine
// prefix go through the elevated helper, which the Hub starts as its own running executable with the
// helper switch. Two installs queued together share one helper start; an update and a removal follow.
// Each step is checked on disk and in installed.json. Driven by commands only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/demo_catalog.h"
#include "support/https_server.h"
#include "support/silent_flood.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

using Records = std::map<std::string, std::string>;

using Release = test::DemoRelease;

Value request(const std::string& action, const Release& release) {
  Value out = {{"slug", release.slug}, {"name", release.slug}, {"action", action}};
  if (action != "uninstall") {
    out["formats"] = {"vst3"};
    out["version"] = release.version;
  }
  return out;
}

class DefaultRoad : public ::testing::Test {
 protected:
  DefaultRoad()
      : bridge(HUB_TEST_BRIDGE, home.path(),
               {{"OSTREVAN_HUB_SITE", site.base_url()},
                {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()},
                {"OSTREVAN_HUB_TRACE_COMMANDS", (home / "trace").string()}}) {}

  fs::path bundle(const std::string& slug) const {
    return home / "wine" / "drive_c" / "Program Files" / "Common Files" / "VST3" / "Ostrevan" /
           (slug + ".vst3");
  }

  // The digest of the bundle's Windows executable.
  std::string executable_digest(const std::string& slug) const {
    const fs::path executable = bundle(slug) / "Contents" / "x86_64-win" / (slug + ".vst3");
    return crypto::sha256_hex(test::read_file(executable));
  }

  // installed.json as slug -> version, whatever the order of its keys.
  std::map<std::string, std::string> installed_records() const {
    const fs::path file = home / "config" / "com.dadezazuz.hub" / "installed.json";
    auto records = json::parse(test::read_file(file));
    EXPECT_TRUE(records.ok() && records->is_object()) << test::read_file(file);
    std::map<std::string, std::string> versions;
    if (records && records->is_object()) {
      for (const auto& [slug, version] : records->items())
        versions[slug] = version.is_string() ? version.get<std::string>() : version.dump();
    }
    return versions;
  }

  int helper_starts() const {
    std::ifstream in(home / "trace");
    int starts = 0;
    for (std::string line; std::getline(in, line);) starts += line.rfind("helper ", 0) == 0 ? 1 : 0;
    return starts;
  }

  // Queues the requests in one call and waits until every job has ended; all must have succeeded.
  void run_batch(const Value& requests) {
    const Value jobs = run_jobs(requests);
    for (const auto& job : jobs) EXPECT_EQ(job["status"], "succeeded") << job.dump();
  }

  // Queues the requests in one call, waits until every job has ended and clears the history; the jobs.
  Value run_jobs(const Value& requests) {
    const Value queued = bridge.invoke("enqueue_install_jobs", {{"requests", requests}});
    EXPECT_TRUE(queued.contains("ok")) << queued.dump();
    const Value snapshot = bridge.wait_for_queue(test::queue_settled);
    EXPECT_EQ(snapshot["jobs"].size(), requests.size()) << snapshot.dump();
    EXPECT_TRUE(bridge.invoke("clear_install_history").contains("ok"));
    return snapshot["jobs"];
  }

  test::TempDir home;
  test::HttpsServer site;
  test::BridgeProcess bridge;
};

TEST_F(DefaultRoad, TwoInstallsInOneBatchThenAnUpdateAndARemoval) {
  const Release first{"QMX7ZA", "3.0.0"};
  const Release second{"GRANVEK", "1.2.0"};
  const Release update{"QMX7ZA", "3.1.0"};
  test::publish_demo_releases(site, {first, second});

  const Value location = bridge.invoke("get_install_location");
  ASSERT_EQ(location["ok"]["custom"], false) << location.dump();

  run_batch(Value::array({request("install", first), request("install", second)}));
  EXPECT_EQ(helper_starts(), 1) << "one approval for the whole batch";
  EXPECT_EQ(executable_digest(first.slug), crypto::sha256_hex(demo::demo_executable("QMX7ZA", "3.0.0")));
  EXPECT_EQ(executable_digest(second.slug), crypto::sha256_hex(demo::demo_executable("GRANVEK", "1.2.0")));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.0.0"}, {"GRANVEK", "1.2.0"}}));

  test::publish_demo_releases(site, {update, second});
  run_batch(Value::array({request("update", update)}));
  EXPECT_EQ(helper_starts(), 2);
  EXPECT_EQ(executable_digest(first.slug), crypto::sha256_hex(demo::demo_executable("QMX7ZA", "3.1.0")));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.1.0"}, {"GRANVEK", "1.2.0"}}));

  run_batch(Value::array({request("uninstall", second)}));
  EXPECT_EQ(helper_starts(), 3);
  EXPECT_FALSE(fs::exists(bundle(second.slug)));
  EXPECT_TRUE(fs::exists(bundle(first.slug)));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.1.0"}}));

  // No backup, staging or temp sibling is left beside the bundles.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bundle(first.slug).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"QMX7ZA.vst3"});
}

// An archive the Hub refuses (its bundle lacks the executable) starts no helper: the approval is asked
// only for a plan that passed the Hub's own checks. The next sound protected job starts exactly one.
TEST_F(DefaultRoad, ARefusedArchiveStartsNoHelperAndTheNextSoundInstallStartsOne) {
  const Release release{"QMX7ZA", "3.0.0"};
  test::ZipWriter refused;
  for (const auto& file : demo::demo_bundle_files(release.slug, release.version)) {
    if (file.name == demo::demo_executable_entry(release.slug)) continue;
    if (file.name.ends_with('/')) {
      refused.folder(file.name);
    } else {
      refused.file(file.name, file.data);
    }
  }
  test::publish_demo_releases(site, {release}, {{release.slug, refused.finish()}});

  const Value failed = run_jobs(Value::array({request("install", release)}));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "failed") << failed.dump();
  EXPECT_EQ(failed[0]["detail"],
            "Download is missing the VST3 executable. Your installed copy was not changed.")
      << failed.dump();
  EXPECT_EQ(helper_starts(), 0) << "a helper was started for an archive the Hub refuses";
  EXPECT_FALSE(fs::exists(bundle(release.slug)));

  test::publish_demo_releases(site, {release});
  run_batch(Value::array({request("install", release)}));
  EXPECT_EQ(helper_starts(), 1);
  EXPECT_EQ(executable_digest(release.slug), crypto::sha256_hex(demo::demo_executable("QMX7ZA", "3.0.0")));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.0.0"}}));
}

// A local program of the same user that read the helper's socket (it is on the helper's command line)
// keeps eight silent connections open on the Hub's listener and reconnects as each is dropped. The
// protected install still succeeds with its one helper start: the strays never queue the helper behind
// them.
TEST_F(DefaultRoad, AProtectedInstallSucceedsWhileALocalProgramHoldsSilentConnectionsOnTheHelperSocket) {
  const Release release{"QMX7ZA", "3.0.0"};
  test::publish_demo_releases(site, {release});
  // The Hub's socket for its helper, from before the helper is started: in a folder of its own in the
  // bridge's runtime folder (the test's XDG_RUNTIME_DIR, else the bridge's temp folder).
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  const fs::path folder = runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) : home / "tmp";
  test::SilentFlood flood(8, true, [folder]() -> std::optional<fs::path> {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
      if (entry->path().filename().string().starts_with("ostvhub-helper-"))
        return entry->path() / "helper.sock";
    }
    return std::nullopt;
  });

  run_batch(Value::array({request("install", release)}));
  EXPECT_EQ(helper_starts(), 1);
  EXPECT_EQ(executable_digest(release.slug), crypto::sha256_hex(demo::demo_executable("QMX7ZA", "3.0.0")));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.0.0"}}));
  std::cout << "stray connections opened: " << flood.opened() << ", dropped by the Hub: " << flood.dropped()
            << "\n";
}

// The demo bundle of a release with the Unix modes an archive made carelessly on Unix gives: every folder
// 0777, the executable 0777 and every other file 0666.
std::string archive_open_to_all(const Release& release) {
  test::ZipWriter writer;
  for (auto& file : demo::demo_bundle_files(release.slug, release.version)) {
    const bool folder = file.name.ends_with('/');
    const bool program = file.name == demo::demo_executable_entry(release.slug);
    test::ZipEntry entry;
    entry.name = std::move(file.name);
    entry.data = std::move(file.data);
    entry.method = folder ? 0 : 8;
    entry.unix_mode = folder ? 040777 : program ? 0100777 : 0100666;
    writer.add(std::move(entry));
  }
  return writer.finish();
}

// Such an archive, installed on the default road by a Hub started with umask 0: nothing the helper placed
// in the machine-wide folder may be written by group or others; folders are 0755, the executable 0755 and
// the other files 0644.
TEST(DefaultRoadModes, NothingPlacedInTheMachineWideFolderIsWritableByOthers) {
  const Release release{"QMX7ZA", "3.0.0"};
  test::TempDir home;
  test::HttpsServer site;
  test::publish_demo_releases(site, {release}, {{release.slug, archive_open_to_all(release)}});
  std::optional<test::BridgeProcess> bridge;
  const mode_t before = ::umask(0);
  try {
    bridge.emplace(HUB_TEST_BRIDGE, home.path(),
                   std::map<std::string, std::string>{{"OSTREVAN_HUB_SITE", site.base_url()},
                                                      {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
  } catch (...) {
    ::umask(before);
    throw;
  }
  ::umask(before);

  const Value queued =
      bridge->invoke("enqueue_install_jobs", {{"requests", Value::array({request("install", release)})}});
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  const Value snapshot = bridge->wait_for_queue(test::queue_settled);
  ASSERT_EQ(snapshot["jobs"].size(), 1u) << snapshot.dump();
  ASSERT_EQ(snapshot["jobs"][0]["status"], "succeeded") << snapshot.dump();

  const fs::path machine_wide = home / "wine" / "drive_c" / "Program Files" / "Common Files" / "VST3";
  const fs::path executable =
      machine_wide / "Ostrevan" / "QMX7ZA.vst3" / "Contents" / "x86_64-win" / "QMX7ZA.vst3";
  std::map<std::string, unsigned> modes;
  const auto note = [&](const fs::path& entry) {
    modes[entry.lexically_relative(machine_wide).string()] =
        static_cast<unsigned>(fs::symlink_status(entry).permissions());
  };
  note(machine_wide);
  for (const auto& entry : fs::recursive_directory_iterator(machine_wide)) note(entry.path());
  ASSERT_GT(modes.size(), 5u);
  for (const auto& [entry, mode] : modes) {
    const fs::path path = machine_wide / entry;
    const unsigned expected = fs::is_directory(fs::symlink_status(path)) || path == executable ? 0755 : 0644;
    EXPECT_EQ(mode, expected) << entry;
  }
}

}  // namespace
}  // namespace hub
