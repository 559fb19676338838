// Crash safety of installs and updates: the whole back end (hub-test-bridge runs the Hub's real assembly
// and setup) is killed with SIGKILL in the middle of an update, started again, and the plugin folder,
// installed.json and the history are checked after every round. Each named kill point of the placement
// (in place, and in the elevated helper on the default road) and of the Hub on the default road gets a
// round of its own, in which the process kills itself at exactly that step; a few rounds kill the bridge
// at a random moment.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/kill_harness.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/event_stream.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

#include "demo_archives/demo_archives.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

constexpr const char* slug = "QMX7ZA";
constexpr const char* bundle = "QMX7ZA.vst3";

std::string catalog_for(const test::HttpsServer& site, const std::string& version,
                        const std::string& archive) {
  json::Value entry = {
      {"slug", slug},
      {"name", slug},
      {"blurb", "Mid-side mastering limiter."},
      {"version", version},
      {"downloads", {{"win", site.url(std::string("/downloads/hub/") + slug + "-win.zip")}}},
      {"artifacts", {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}},
      {"paid", false}};
  return json::Value{{"plugins", json::Value::array({entry})}}.dump();
}

using test::Bridge;
using test::describe;
using test::EventStream;
using test::FolderLook;
using test::helpers_ended;
using test::Holds;
using test::read_text;
using test::TreeLook;

// The road of one install and one removal, driven through the bridge by commands and events only.
TEST(BridgeRoad, InstallAndUninstallThroughCommandsAndEvents) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  const fs::path plugins = home / "plugins";
  test::HttpsServer site;
  const std::string archive = demo::demo_archive(slug, "3.0.0");
  site.serve("/hub/catalog.json", test::Reply::with_body(catalog_for(site, "3.0.0", archive)));
  site.serve(std::string("/downloads/hub/") + slug + "-win.zip", test::Reply::with_body(archive));

  Bridge bridge(home, site);
  ASSERT_TRUE(bridge.invoke("set_install_location", {{"path", plugins.string()}}).contains("ok"));
  auto rows = bridge.invoke("list_plugins");
  ASSERT_EQ(rows["ok"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["installed"], false);

  {
    EventStream events(bridge.port());
    ASSERT_TRUE(events.wait_until_open());
    const json::Value request = {
        {"slug", slug}, {"name", slug}, {"action", "install"}, {"formats", {"vst3"}}, {"version", "3.0.0"}};
    const json::Value queued =
        bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    const std::string id = queued["ok"]["jobs"].back()["id"];
    ASSERT_TRUE(events.wait_for_job(id, "succeeded", queued["ok"]["revision"]));
    const auto phases = events.phases_of(id);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "Queued");
    EXPECT_EQ(phases.back(), "Installed");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "Extracting"), phases.end());
  }
  EXPECT_TRUE(fs::is_directory(plugins / bundle));
  rows = bridge.invoke("list_plugins");
  EXPECT_EQ(rows["ok"][0]["installed"], true) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["ver"], "3.0.0") << rows.dump();

  {
    EventStream events(bridge.port());
    ASSERT_TRUE(events.wait_until_open());
    const json::Value request = {{"slug", slug}, {"name", slug}, {"action", "uninstall"}};
    const json::Value queued =
        bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    ASSERT_TRUE(
        events.wait_for_job(queued["ok"]["jobs"].back()["id"], "succeeded", queued["ok"]["revision"]));
  }
  EXPECT_FALSE(fs::exists(plugins / bundle));
}

// Three releases: a kill before the commit may leave the record naming another release than the disk
// holds, and each round then updates to the one that neither names, so that a record put back by
// mistake never passes for the new one.
const test::KnownReleases releases{slug, {"3.0.0", "3.1.0", "3.2.0"}};

// How a sibling kind is expected to look after a named kill point.
enum class Left { none, old_release, new_release, partial };

// One named kill point and the plugin folder and record it must leave behind an update from the old
// release to the new one.
struct KillPoint {
  std::string step;
  Left destination;  // none: the destination is absent
  Left backup;
  Left stage;
  Left record;  // old_release: the record stays what it was before the update
};

// The failed job's detail when the helper ends in the middle of an operation: the Hub cannot tell how
// far it got, and the batch's other protected jobs are stopped.
constexpr const char* helper_died_detail =
    "Windows installation could not be confirmed: Installer connection closed. Review the plugin folder "
    "before retrying. Remaining protected operations in this batch were stopped; retry after reviewing the "
    "error.";

// How a round ends the back end.
enum class Cut {
  none,         // not at all: the update runs to its end
  own_kill,     // the bridge kills itself at the round's kill point
  helper_kill,  // the elevated helper kills itself at the round's kill point; the bridge lives on
  random,       // the test kills the bridge after a random time
};

// Rounds of updates into one plugin folder of their own (a custom folder, or the machine-wide folder of
// the default road), each checked against the invariants of a crash.
class CrashRounds {
 public:
  explicit CrashRounds(bool custom_folder) : custom_folder_(custom_folder), random_(20261216) {
    fs::create_directories(home_ / "tmp");
    if (custom_folder) {
      destination_ = home_ / "plugins" / bundle;
      fs::create_directories(destination_.parent_path());
      Bridge first(home_, site_);
      auto set = first.invoke("set_install_location", {{"path", destination_.parent_path().string()}});
      EXPECT_TRUE(set.contains("ok")) << set.dump();
    } else {
      destination_ =
          home_ / "wine" / "drive_c" / "Program Files" / "Common Files" / "VST3" / "Ostrevan" / bundle;
    }
  }

  // One install or update to the release that the destination does not hold, cut off as `cut` says at
  // `point` (when named), then the checks. Fails the test on the first broken invariant.
  void run(Cut cut, const std::optional<KillPoint>& point = std::nullopt) {
    SCOPED_TRACE(point ? point->step : std::string(cut == Cut::random ? "random kill" : "no kill"));
    // The release in place, or the one under a lone backup that the next batch of the machine-wide
    // folder's helper puts back before anything else.
    const std::optional<std::string> old_release =
        fs::exists(destination_.parent_path()) ? release_on_disk(test::look_at_folder(releases, destination_))
                                               : std::nullopt;
    const std::string& version =
        *std::find_if(releases.versions.begin(), releases.versions.end(),
                      [&](const std::string& v) { return v != old_release && v != recorded_; });
    const std::string archive = demo::demo_archive(slug, version);
    site_.serve("/hub/catalog.json", test::Reply::with_body(catalog_for(site_, version, archive)));
    auto download = test::Reply::with_body(archive);
    if (cut == Cut::random) {
      download.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random_));
    }
    site_.serve(std::string("/downloads/hub/") + slug + "-win.zip", download);

    {
      Bridge bridge(home_, site_, point ? point->step : "");
      EventStream events(bridge.port());
      ASSERT_TRUE(events.wait_until_open());
      const json::Value request = {{"slug", slug},
                                   {"name", slug},
                                   {"action", old_release ? "update" : "install"},
                                   {"formats", {"vst3"}},
                                   {"version", version}};
      auto queued = bridge.invoke("enqueue_install_jobs", {{"requests", json::Value::array({request})}});
      ASSERT_TRUE(queued.contains("ok")) << queued.dump();
      switch (cut) {
        case Cut::none:
          ASSERT_TRUE(finished(events, queued, "succeeded")) << "the update did not succeed";
          break;
        case Cut::own_kill:
          ASSERT_TRUE(bridge.wait_for_own_kill()) << "the kill point was not reached";
          break;
        case Cut::helper_kill: {
          ASSERT_TRUE(finished(events, queued, "failed"))
              << "the job did not fail when its helper was killed";
          const json::Value failed = bridge.invoke("get_install_queue");
          ASSERT_TRUE(failed.contains("ok")) << failed.dump();
          EXPECT_EQ(failed["ok"]["jobs"].back()["detail"], helper_died_detail) << failed.dump();
          break;
        }
        case Cut::random:
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random_)));
          break;
      }
    }

    EXPECT_TRUE(helpers_ended(home_.path())) << "a helper still runs";

    // One complete copy of a known release: at the destination, or (when the destination is absent)
    // under exactly one backup name.
    const FolderLook look = test::look_at_folder(releases, destination_);
    const bool ever_installed = old_release.has_value() || look.destination.has_value();
    if (look.destination) {
      EXPECT_EQ(look.destination->holds, Holds::complete) << "a partly copied bundle at the destination";
    } else if (ever_installed || !look.backups.empty()) {
      const auto complete = std::count_if(look.backups.begin(), look.backups.end(), [](const auto& backup) {
        return backup.second.holds == Holds::complete;
      });
      EXPECT_EQ(complete, 1) << "backups: " << describe(look.backups);
    }
    // A backup is made by one rename and renamed to a stage name before it is deleted, so it is always
    // whole; a stage cut off during its copy or its deletion may hold anything less.
    for (const auto& [path, tree] : look.backups) EXPECT_EQ(tree.holds, Holds::complete) << path;

    // installed.json parses and names the old or the new release.
    std::optional<std::string> noted;
    const fs::path installed = home_ / "config" / "com.dadezazuz.hub" / "installed.json";
    if (fs::exists(installed)) {
      auto records = json::parse(read_text(installed));
      ASSERT_TRUE(records.ok()) << records.error();
      if (records->contains(slug)) noted = (*records)[slug].get<std::string>();
    }
    EXPECT_TRUE(noted == recorded_ || noted == version) << noted.value_or("(none)");
    if (point) expect_kill_point_state(*point, look, old_release, version, recorded_, noted);
    recorded_ = noted;

    if (cut == Cut::none) {
      EXPECT_EQ(noted, version);
      EXPECT_TRUE(look.backups.empty() && look.stages.empty())
          << describe(look.backups) << describe(look.stages);
    }

    // After a restart the history holds no active job; a job the kill cut off is "Interrupted".
    Bridge after(home_, site_);
    auto queue = after.invoke("get_install_queue");
    ASSERT_TRUE(queue.contains("ok")) << queue.dump();
    // Commands are served once the setup step, which settles, has run.
    expect_settled_at_start();
    for (const auto& job : queue["ok"]["jobs"]) EXPECT_NE(job["status"], "running") << job.dump();
    const auto& last = queue["ok"]["jobs"].back();
    if (cut == Cut::own_kill || (cut == Cut::random && last["status"] != "succeeded")) {
      EXPECT_EQ(last["status"], "failed") << last.dump();
      EXPECT_EQ(last["phase"], "Interrupted") << last.dump();
    }
    if (cut == Cut::helper_kill) {
      EXPECT_EQ(last["status"], "failed") << last.dump();
      EXPECT_EQ(last["detail"], helper_died_detail) << last.dump();
    }
    auto cleared = after.invoke("clear_install_history");
    ASSERT_TRUE(cleared.contains("ok")) << cleared.dump();
    // The start may have settled the record of an operation cut off in its commit window.
    recorded_ = test::recorded_version(home_.path(), slug);
  }

 private:
  // Whether the job that `queued` (the enqueue's answer) added reached `status` in the newest snapshot.
  static bool finished(EventStream& events, const json::Value& queued, const std::string& status) {
    return events.wait_for_job(queued["ok"]["jobs"].back()["id"], status, queued["ok"]["revision"]);
  }

  static void expect_kill_point_state(const KillPoint& point, const FolderLook& look,
                                      const std::optional<std::string>& old_release,
                                      const std::string& version, const std::optional<std::string>& previous,
                                      const std::optional<std::string>& noted) {
    ASSERT_TRUE(old_release.has_value()) << "a kill-point round updates an installed release";
    const auto release = [&](Left left) { return left == Left::old_release ? *old_release : version; };
    const auto expect_trees = [&](const std::vector<std::pair<fs::path, TreeLook>>& trees, Left left,
                                  std::string_view kind) {
      if (left == Left::none) {
        EXPECT_TRUE(trees.empty()) << kind << ": " << describe(trees);
        return;
      }
      ASSERT_EQ(trees.size(), 1u) << kind << ": " << describe(trees);
      const TreeLook& tree = trees.front().second;
      if (left == Left::partial && kind == "stage") {
        // The helper copies a stage on several threads, so a cut-off stage may also hold files that
        // were being written: never a complete copy, whatever else it holds.
        EXPECT_NE(tree.holds, Holds::complete) << kind << ": " << describe(trees);
      } else if (left == Left::partial) {
        EXPECT_EQ(tree.holds, Holds::partial) << kind << ": " << describe(trees);
      } else {
        EXPECT_EQ(tree.holds, Holds::complete) << kind << ": " << describe(trees);
        EXPECT_EQ(tree.version, release(left)) << kind;
      }
    };
    if (point.destination == Left::none) {
      EXPECT_FALSE(look.destination.has_value());
    } else {
      ASSERT_TRUE(look.destination.has_value());
      EXPECT_EQ(look.destination->version, release(point.destination));
    }
    expect_trees(look.backups, point.backup, "backup");
    expect_trees(look.stages, point.stage, "stage");
    // The record is the one before the round (which may name another release than the disk held) or
    // the new one.
    EXPECT_EQ(noted, point.record == Left::old_release ? previous : std::optional(version));
  }

  // The release that settling leaves: the one of the newest complete backup (ids grow with time), which
  // an operation cut off before its commit left and which goes back, else the one at the destination.
  static std::optional<std::string> release_on_disk(const FolderLook& look) {
    std::optional<std::pair<fs::path, TreeLook>> newest;
    for (const auto& backup : look.backups) {
      if (backup.second.holds == Holds::complete &&
          (!newest || backup_order(backup.first) > backup_order(newest->first)))
        newest = backup;
    }
    if (newest) return newest->second.version;
    if (look.destination) return look.destination->version;
    return std::nullopt;
  }

  // The time and counter of a backup's id, the order in which one Hub made them.
  static std::pair<std::uint64_t, std::uint64_t> backup_order(const fs::path& backup) {
    const std::string name = backup.filename().string();
    const std::string id = name.substr(name.find(".backup-") + 8);
    const auto first = id.find('-');
    const auto second = id.find('-', first + 1);
    return {std::stoull(id.substr(first + 1, second - first - 1)), std::stoull(id.substr(second + 1))};
  }

  // What the restarted Hub settled before anything else: no download folder and no temp file of a save
  // is left; in a folder the Hub writes itself no hidden copy is left, and the destination holds whole
  // the release that the record names, or nothing when it names none (in the machine-wide folder the
  // helper settles the copies at its next batch).
  void expect_settled_at_start() {
    for (const auto& entry : fs::directory_iterator(home_ / "tmp")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("ostvhub_dl_")) << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(home_ / "config" / "com.dadezazuz.hub")) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    if (!custom_folder_) return;
    const FolderLook after = test::look_at_folder(releases, destination_);
    EXPECT_TRUE(after.backups.empty() && after.stages.empty())
        << describe(after.backups) << describe(after.stages);
    const std::optional<std::string> record = test::recorded_version(home_.path(), slug);
    if (!record) {
      EXPECT_FALSE(after.destination.has_value()) << "a bundle that no record names";
      return;
    }
    ASSERT_TRUE(after.destination.has_value()) << "the record names " << *record << ", the disk nothing";
    EXPECT_EQ(after.destination->holds, Holds::complete);
    EXPECT_EQ(after.destination->version, *record);
  }

  bool custom_folder_;
  test::TempDir home_;
  test::HttpsServer site_;
  fs::path destination_;
  std::optional<std::string> recorded_;  // what installed.json held after the last round
  std::mt19937 random_;
};

constexpr int random_rounds = 3;

// The kill points of a placement in a folder the Hub writes itself; each update goes from the old
// release to the new one. The old copy is deleted under a stage name.
const std::vector<KillPoint> in_place_points = {
    {"after-backup", Left::none, Left::old_release, Left::new_release, Left::old_release},
    {"after-activation", Left::new_release, Left::old_release, Left::none, Left::old_release},
    {"after-record-save", Left::new_release, Left::old_release, Left::none, Left::new_release},
    {"backup-delete-halfway", Left::new_release, Left::none, Left::partial, Left::new_release},
};

TEST(CrashSafety, EachKillPointOfAnUpdateInPlaceLeavesOneCompleteCopyAndAReadableRecord) {
  CrashRounds rounds(true);
  rounds.run(Cut::none);
  for (const KillPoint& point : in_place_points) {
    rounds.run(Cut::own_kill, point);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(CrashSafety, AKillAtARandomMomentLeavesOneCompleteCopyAndAReadableRecord) {
  CrashRounds rounds(true);
  for (int round = 0; round < random_rounds; ++round) {
    rounds.run(Cut::random);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// The kill points of the elevated helper on the default road, where the helper places the bundle in the
// machine-wide folder and the Hub only answers its commit request; the helper dies, the Hub lives on.
// The record names what the disk holds once the next batch has settled the folder: while the old copy
// lies under its backup name (the helper never got through its commit) it goes back, and the record
// stays the old one, even when the Hub had answered "commit"; once the helper has renamed it to a stage
// name for deletion, the new release stands with its record.
const std::vector<KillPoint> helper_points = {
    {"helper-staging-copy", Left::old_release, Left::none, Left::partial, Left::old_release},
    {"after-backup", Left::none, Left::old_release, Left::new_release, Left::old_release},
    {"after-activation", Left::new_release, Left::old_release, Left::none, Left::old_release},
    {"after-record-save", Left::new_release, Left::old_release, Left::none, Left::old_release},
    {"backup-delete-halfway", Left::new_release, Left::none, Left::partial, Left::new_release},
};

TEST(CrashSafety, EachKillPointOfTheHelperLeavesOneCompleteCopyAndAFailedJob) {
  CrashRounds rounds(false);
  rounds.run(Cut::none);
  for (const KillPoint& point : helper_points) {
    rounds.run(Cut::helper_kill, point);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The next batch's helper settles what the last kill left before it updates.
  rounds.run(Cut::none);
}

// The Hub itself (the bridge) killed on the default road, while the helper lives on: during the
// extraction of the machine-wide bundle (its files hashed as they are written), once the helper's
// session is open, and once the plan was sent. The helper then ends alone (undoing what it started), so
// the old release stays in place with its record, and the history shows the job as interrupted.
const std::vector<KillPoint> hub_points = {
    {"hub-extraction", Left::old_release, Left::none, Left::none, Left::old_release},
    {"hub-after-helper-start", Left::old_release, Left::none, Left::none, Left::old_release},
    {"hub-after-plan-sent", Left::old_release, Left::none, Left::none, Left::old_release},
};

TEST(CrashSafety, EachKillPointOfTheHubOnTheProtectedRoadLeavesOneCompleteCopyAndAReadableRecord) {
  CrashRounds rounds(false);
  rounds.run(Cut::none);
  for (const KillPoint& point : hub_points) {
    rounds.run(Cut::own_kill, point);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The protected road still installs after the crashes.
  rounds.run(Cut::none);
}

// The helper's own step between its staging copy and the swap: the complete copy, judged against the
// plan, renamed to the transaction's stage name. Cut off there, the old release stays in place and
// recorded, and the complete new copy waits under its stage name.
const std::vector<KillPoint> helper_staging_points = {
    {"helper-staging-rename", Left::old_release, Left::none, Left::new_release, Left::old_release},
};

TEST(CrashSafety, TheHelpersStagingRenameLeavesOneCompleteCopyAndAFailedJob) {
  CrashRounds rounds(false);
  rounds.run(Cut::none);
  for (const KillPoint& point : helper_staging_points) {
    rounds.run(Cut::helper_kill, point);
    if (testing::Test::HasFatalFailure()) return;
  }
  rounds.run(Cut::none);
}

TEST(CrashSafety, AKillAtARandomMomentOnTheProtectedRoadLeavesNothingOnceSettled) {
  CrashRounds rounds(false);
  for (int round = 0; round < random_rounds; ++round) {
    rounds.run(Cut::random);
    if (testing::Test::HasFatalFailure()) return;
  }
  rounds.run(Cut::none);
}

// Serves the catalog and archive of one release.
void serve_release(test::HttpsServer& site, const std::string& version) {
  const std::string archive = demo::demo_archive(slug, version);
  site.serve("/hub/catalog.json", test::Reply::with_body(catalog_for(site, version, archive)));
  site.serve(std::string("/downloads/hub/") + slug + "-win.zip", test::Reply::with_body(archive));
}

// The Hub killed in the commit window of a protected operation: after it saved the new record in its
// answer to the helper's commit request and before it answered (the helper then rolls back), or once it
// had answered (the helper commits). After a restart installed.json and the library name the release on
// disk and offer what that state needs, for updates and removals on the machine-wide folder.
TEST(CrashSafety, AHubKilledInItsCommitWindowLeavesRecordsThatNameTheDiskAfterARestart) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  test::HttpsServer site;
  serve_release(site, "3.0.0");
  {
    Bridge bridge(home, site);
    EventStream events(bridge.port());
    ASSERT_TRUE(events.wait_until_open());
    const json::Value queued = test::enqueue(bridge, slug, "install", "3.0.0");
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    ASSERT_TRUE(
        events.wait_for_job(queued["ok"]["jobs"].back()["id"], "succeeded", queued["ok"]["revision"]));
  }
  serve_release(site, "3.1.0");

  struct Case {
    const char* label;
    const char* action;
    const char* kill_step;
    std::optional<std::string> on_disk;  // the release the helper left; none: the bundle is gone
  };
  const std::vector<Case> cases = {
      {"an update, killed before the answer", "update", "hub-after-commit-record", "3.0.0"},
      {"a removal, killed before the answer", "uninstall", "hub-after-commit-record", "3.0.0"},
      {"an update, killed after the answer", "update", "hub-after-commit-answer", "3.1.0"},
      {"a removal, killed before the answer, after an update", "uninstall", "hub-after-commit-record",
       "3.1.0"},
      {"a removal, killed after the answer", "uninstall", "hub-after-commit-answer", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      Bridge bridge(home, site, c.kill_step);
      const bool update = std::string(c.action) == "update";
      const json::Value queued =
          test::enqueue(bridge, slug, c.action, update ? std::optional<std::string>("3.1.0") : std::nullopt);
      ASSERT_TRUE(queued.contains("ok")) << queued.dump();
      ASSERT_TRUE(bridge.wait_for_own_kill()) << "the kill point was not reached";
    }
    ASSERT_TRUE(helpers_ended(home.path())) << "a helper still runs";
    const fs::path destination = test::system_bundle(home, slug);
    if (c.on_disk) {
      ASSERT_EQ(test::look_at(releases, destination).version, *c.on_disk);
    } else {
      ASSERT_FALSE(fs::exists(fs::symlink_status(destination)));
    }

    Bridge after(home, site);
    const json::Value rows = after.invoke("list_plugins");
    // Commands are served once the setup step, which settles, has run.
    EXPECT_EQ(test::recorded_version(home.path(), slug), c.on_disk);
    EXPECT_FALSE(fs::exists(home / "config" / "com.dadezazuz.hub" / "pending-commit.json"));
    ASSERT_EQ(rows["ok"].size(), 1u) << rows.dump();
    const json::Value& row = rows["ok"][0];
    EXPECT_EQ(row["installed"], c.on_disk.has_value()) << row.dump();
    EXPECT_EQ(row["ver"], c.on_disk.value_or("3.1.0")) << row.dump();
    if (c.on_disk && *c.on_disk != "3.1.0") {
      EXPECT_EQ(row.value("update", ""), "3.1.0") << row.dump();
    } else {
      EXPECT_FALSE(row.contains("update")) << row.dump();
    }
    ASSERT_TRUE(after.invoke("clear_install_history").contains("ok"));
  }
}

// Writes the bundle of one release at `at`.
void write_bundle(const fs::path& at, const std::string& version) {
  for (const auto& file : demo::demo_bundle_files(slug, version)) {
    const fs::path path = at.parent_path() / file.name;
    if (file.name.ends_with('/')) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file.data;
  }
}

// A quarantine of a copy in the machine-wide folder cut off by a kill of the Hub: with the backup copy
// made and checked, while the helper waits for the plan's answer, and once the Hub answered its commit.
// After a restart no backup is listed while its original is still in place, and the one whose original
// the helper removed is listed.
TEST(CrashSafety, AQuarantineCutOffByAKillLeavesNoOrphanListedAfterARestart) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  test::HttpsServer site;
  const fs::path kept = home / "plugins" / bundle;
  const fs::path original = test::system_bundle(home, slug);
  write_bundle(kept, "3.0.0");
  write_bundle(original, "3.0.0");
  {
    Bridge first(home, site);
    ASSERT_TRUE(first.invoke("set_install_location", {{"path", kept.parent_path().string()}}).contains("ok"));
  }
  struct Case {
    const char* kill_step;
    bool removed;  // the helper removed the original: the quarantine is complete
  };
  for (const Case& c : {Case{"quarantine-copied", false}, Case{"hub-after-plan-sent", false},
                        Case{"hub-after-commit-answer", true}}) {
    SCOPED_TRACE(c.kill_step);
    {
      Bridge bridge(home, site, c.kill_step);
      const json::Value scan = bridge.invoke("scan_plugin_cleanup");
      ASSERT_TRUE(scan.contains("ok")) << scan.dump();
      std::string id, keep_id, fingerprint;
      for (const json::Value& entry : scan["ok"]["entries"]) {
        if (fs::path(entry["path"].get<std::string>()) == original) id = entry["id"];
        if (fs::path(entry["path"].get<std::string>()) == kept) keep_id = entry["id"];
        if (entry["fingerprint"].is_string()) fingerprint = entry["fingerprint"];
      }
      ASSERT_FALSE(id.empty() || keep_id.empty() || fingerprint.empty()) << scan.dump();
      // The command never answers: the kill ends the bridge in its middle.
      auto asked = std::async(std::launch::async, [port = bridge.port(), id, keep_id, fingerprint] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        const json::Value args = {
            {"id", id}, {"keepId", keep_id}, {"fingerprint", fingerprint}, {"dawClosed", true}};
        (void)client.Post("/invoke/quarantine_plugin_copy", args.dump(), "application/json");
      });
      const bool killed = bridge.wait_for_own_kill();
      asked.wait();
      ASSERT_TRUE(killed) << "the kill point was not reached";
    }
    ASSERT_TRUE(helpers_ended(home.path())) << "a helper still runs";
    EXPECT_EQ(fs::exists(fs::symlink_status(original)), !c.removed);

    Bridge after(home, site);
    // A synchronous command is served once the setup step, which settles, has run.
    ASSERT_TRUE(after.invoke("get_install_queue").contains("ok"));
    const json::Value scan = after.invoke("scan_plugin_cleanup");
    ASSERT_TRUE(scan.contains("ok")) << scan.dump();
    const json::Value& backups = scan["ok"]["backups"];
    if (!c.removed) {
      EXPECT_TRUE(backups.empty()) << backups.dump();
    } else {
      ASSERT_EQ(backups.size(), 1u) << backups.dump();
      EXPECT_EQ(fs::path(backups[0]["original"].get<std::string>()), original);
    }
  }
}

}  // namespace
}  // namespace hub
