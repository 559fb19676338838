// The default road through hub-test-bridge: installs into the machine-wide VST3 folder inside the Wine
// prefix go through the elevated helper, which the Hub starts as its own running executable with the
// helper switch. Two installs queued together share one helper start; an update and a removal follow.
// Each step is checked on disk and in installed.json. Driven by commands only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

using Records = std::map<std::string, std::string>;

struct Release {
  std::string slug;
  std::string version;
};

// Serves the catalog of `releases` and their archives.
void publish(test::HttpsServer& site, const std::vector<Release>& releases) {
  Value plugins = Value::array();
  for (const auto& release : releases) {
    const std::string archive = demo::demo_archive(release.slug, release.version);
    const std::string path = "/downloads/hub/" + release.slug + "-win.zip";
    site.serve(path, test::Reply::with_body(archive));
    plugins.push_back(
        {{"slug", release.slug},
         {"name", release.slug},
         {"blurb", "A demo plugin."},
         {"version", release.version},
         {"downloads", {{"win", site.url(path)}}},
         {"artifacts", {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}},
         {"paid", false}});
  }
  site.serve("/hub/catalog.json", test::Reply::with_body(Value{{"plugins", plugins}}.dump()));
}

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
    const Value queued = bridge.invoke("enqueue_install_jobs", {{"requests", requests}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    const Value snapshot = bridge.wait_for_queue(test::queue_settled);
    ASSERT_EQ(snapshot["jobs"].size(), requests.size()) << snapshot.dump();
    for (const auto& job : snapshot["jobs"]) EXPECT_EQ(job["status"], "succeeded") << job.dump();
    ASSERT_TRUE(bridge.invoke("clear_install_history").contains("ok"));
  }

  test::TempDir home;
  test::HttpsServer site;
  test::BridgeProcess bridge;
};

TEST_F(DefaultRoad, TwoInstallsInOneBatchThenAnUpdateAndARemoval) {
  const Release first{"QMX7ZA", "3.0.0"};
  const Release second{"GRANVEK", "1.2.0"};
  const Release update{"QMX7ZA", "3.1.0"};
  publish(site, {first, second});

  const Value location = bridge.invoke("get_install_location");
  ASSERT_EQ(location["ok"]["custom"], false) << location.dump();

  run_batch(Value::array({request("install", first), request("install", second)}));
  EXPECT_EQ(helper_starts(), 1) << "one approval for the whole batch";
  EXPECT_EQ(executable_digest(first.slug), crypto::sha256_hex(demo::demo_executable("QMX7ZA", "3.0.0")));
  EXPECT_EQ(executable_digest(second.slug), crypto::sha256_hex(demo::demo_executable("GRANVEK", "1.2.0")));
  EXPECT_EQ(installed_records(), (Records{{"QMX7ZA", "3.0.0"}, {"GRANVEK", "1.2.0"}}));

  publish(site, {update, second});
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

}  // namespace
}  // namespace hub
