// What the next start settles after a kill: the whole back end (hub-test-bridge) killed at a named step
// of a bundle change, or at a random moment, then started again; in a custom folder the Hub's start
// settles what the kill left, in the machine-wide folder the elevated helper's next batch does. Then the
// library names what the disk holds (a row's release is the bundle's, installed.json agrees), no partial
// copy stands under a bundle's name, and no hidden copy or download folder is left. The named cases show
// one step each; the random runs cut every operation of both roads at random steps and moments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/kill_harness.h"
#include "platform/json/json.h"
#include "support/demo_catalog.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test::Bridge;

// The product whose bundle the kills cut, and another one whose jobs start the next batch.
const test::KnownReleases cut_product{"GRANVEK", {"1.2.0", "1.3.0", "1.4.0"}};
const test::KnownReleases other_product{"QMX7ZA", {"3.0.0"}};

enum class Road {
  custom,        // a folder outside the Wine prefix, which the Hub writes in place
  machine_wide,  // the machine-wide VST3 folder, through the elevated helper (a direct child as root)
};

// A Hub's home and its site, with the plugin folder of one road.
class Home {
 public:
  explicit Home(Road road) : road_(road) {
    fs::create_directories(home_ / "tmp");
    if (road == Road::custom) {
      fs::create_directories(home_ / "plugins");
      Bridge first(home_, site_);
      const Value set = first.invoke("set_install_location", {{"path", (home_ / "plugins").string()}});
      EXPECT_TRUE(set.contains("ok")) << set.dump();
    }
  }

  Road road() const { return road_; }
  const fs::path& path() const { return home_.path(); }
  const test::TempDir& dir() const { return home_; }
  const test::HttpsServer& site() const { return site_; }

  fs::path destination(const test::KnownReleases& product) const {
    if (road_ == Road::machine_wide) return test::system_bundle(home_, product.slug);
    return home_ / "plugins" / (demo::demo_display_name(product.slug) + ".vst3");
  }

  // The folders in which the road's hidden copies lie: the custom folder, or the machine-wide folder and
  // its Ostrevan subfolder.
  std::vector<fs::path> plugin_folders() const {
    if (road_ == Road::custom) return {home_ / "plugins"};
    const fs::path vst3 = test::system_bundle(home_, other_product.slug).parent_path().parent_path();
    return {vst3, vst3 / "Ostrevan"};
  }

  // The catalog names these releases of the two products.
  void publish(const std::string& cut_version, const std::string& other_version = "3.0.0") {
    test::publish_demo_releases(site_,
                                {{cut_product.slug, cut_version}, {other_product.slug, other_version}});
  }

 private:
  Road road_;
  test::TempDir home_;
  test::HttpsServer site_;
};

// One job of `slug` run to its end on a bridge that lives through it; the job as it ended.
Value run_job(Bridge& bridge, std::string_view slug, const std::string& action,
              const std::optional<std::string>& version) {
  const Value queued = test::enqueue(bridge, slug, action, version);
  if (!queued.contains("ok")) return {{"status", "not queued"}, {"detail", queued.dump()}};
  const Bridge::JobEnd end = bridge.wait_for_end_of(queued["ok"]["jobs"].back()["id"]);
  if (!end.job) return {{"status", "bridge ended"}};
  return *end.job;
}

// What stands under a bundle's name: the release when it is one whole release, "(partial)" or
// "(foreign)" when it is something else; none when nothing does.
std::optional<std::string> release_at(const test::KnownReleases& product, const fs::path& destination) {
  if (!fs::exists(fs::symlink_status(destination))) return std::nullopt;
  const test::TreeLook look = test::look_at(product, destination);
  if (look.holds == test::Holds::complete) return look.version;
  return look.holds == test::Holds::partial ? "(partial)" : "(foreign)";
}

// The hidden copies of any bundle in `folder` (".<Name>.vst3.stage-<id>", ".<Name>.vst3.backup-<id>").
std::vector<std::string> hidden_copies(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.starts_with('.') &&
        (name.find(".vst3.stage-") != std::string::npos || name.find(".vst3.backup-") != std::string::npos))
      names.push_back(name);
  }
  return names;
}

// The download folders left in the Hub's temp folder.
std::vector<std::string> download_folders(const fs::path& temp) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ostvhub_dl_")) names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

// The library row of `slug` names what the disk holds: installed exactly when a copy stands, that
// copy's release as its version, and an update offered exactly when the catalog names another one.
void expect_row_names(const Value& rows, std::string_view slug, const std::optional<std::string>& on_disk,
                      const std::string& catalog_version) {
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  const Value* row = nullptr;
  for (const Value& each : rows["ok"]) {
    if (each["slug"] == slug) row = &each;
  }
  ASSERT_NE(row, nullptr) << rows.dump();
  EXPECT_EQ((*row)["installed"], on_disk.has_value()) << row->dump();
  if (on_disk && on_disk->starts_with('(')) return;  // no release to name: the disk is wrong already
  EXPECT_EQ((*row)["ver"], on_disk.value_or(catalog_version)) << row->dump();
  if (on_disk && *on_disk != catalog_version) {
    EXPECT_EQ(row->value("update", ""), catalog_version) << row->dump();
  } else {
    EXPECT_FALSE(row->contains("update")) << row->dump();
  }
}

// The settling of the road on a bridge just started: its start has settled once it serves a command; in
// the machine-wide folder a batch of the helper must run too, here a job of the other product (installed
// when absent, removed when present).
void settle(Bridge& bridge, const Home& home) {
  ASSERT_TRUE(bridge.invoke("get_install_queue").contains("ok"));
  if (home.road() != Road::machine_wide) return;
  const bool present = fs::exists(home.destination(other_product));
  const Value job = run_job(bridge, other_product.slug, present ? "uninstall" : "install",
                            present ? std::nullopt : std::optional<std::string>("3.0.0"));
  ASSERT_EQ(job["status"], "succeeded") << "the batch that settles: " << job.dump();
}

// No hidden copy in the road's folders and no download folder in the temp folder.
void expect_no_debris(const Home& home) {
  for (const fs::path& folder : home.plugin_folders())
    EXPECT_TRUE(hidden_copies(folder).empty()) << folder << ": " << joined(hidden_copies(folder));
  EXPECT_TRUE(download_folders(home.path() / "tmp").empty()) << joined(download_folders(home.path() / "tmp"));
}

// One job cut off at a named step, and what the disk, the record and the library hold once the next
// start (and, in the machine-wide folder, the next batch) settled.
struct KillCase {
  const char* name;
  Road road;
  std::optional<std::string> before;  // the release installed before the job; none: not installed
  const char* action;                 // install and update bring 1.3.0
  const char* step;
  bool removed_by_hand;                // the bundle is deleted by hand after the kill, before the restart
  std::optional<std::string> settled;  // the release on disk once settled; none: no bundle
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// The catalog's release while the job runs and afterwards.
constexpr const char* new_release = "1.3.0";

class KillAtAStep : public testing::TestWithParam<KillCase> {};

TEST_P(KillAtAStep, TheNextStartLeavesTheLibraryNamingWhatIsOnDisk) {
  const KillCase& c = GetParam();
  Home home(c.road);
  if (c.before) {
    home.publish(*c.before);
    Bridge bridge(home.dir(), home.site());
    ASSERT_EQ(run_job(bridge, cut_product.slug, "install", c.before)["status"], "succeeded");
  }
  home.publish(new_release);
  const fs::path destination = home.destination(cut_product);
  {
    Bridge bridge(home.dir(), home.site(), c.step);
    const bool uninstall = std::string_view(c.action) == "uninstall";
    // A removal in place may reach its kill point before the bridge has answered.
    const std::optional<Value> queued =
        bridge.try_invoke("enqueue_install_jobs",
                          test::one_job(cut_product.slug, c.action,
                                        uninstall ? std::nullopt : std::optional<std::string>(new_release)));
    if (queued) {
      ASSERT_TRUE(queued->contains("ok")) << queued->dump();
    }
    if (c.road == Road::custom) {
      ASSERT_TRUE(bridge.wait_for_own_kill()) << "the kill point was not reached";
    } else {
      // The helper kills itself; the Hub lives on and fails the job.
      ASSERT_TRUE(queued.has_value()) << "no answer to the enqueue";
      const Bridge::JobEnd end = bridge.wait_for_end_of((*queued)["ok"]["jobs"].back()["id"]);
      ASSERT_TRUE(end.job.has_value()) << "the Hub ended with its helper";
      ASSERT_EQ((*end.job)["status"], "failed") << end.job->dump();
    }
  }
  ASSERT_TRUE(test::helpers_ended(home.path())) << "a helper still runs";
  if (c.removed_by_hand) fs::remove_all(destination);

  Bridge after(home.dir(), home.site());
  settle(after, home);
  if (HasFatalFailure()) return;

  const std::optional<std::string> on_disk = release_at(cut_product, destination);
  EXPECT_EQ(on_disk, c.settled) << "what stands under " << destination;
  const test::FolderLook look = test::look_at_folder(cut_product, destination);
  EXPECT_TRUE(look.backups.empty() && look.stages.empty())
      << test::describe(look.backups) << test::describe(look.stages);
  // A bundle deleted by hand leaves the record to the user; otherwise it names the disk.
  if (!c.removed_by_hand) {
    EXPECT_EQ(test::recorded_version(home.path(), cut_product.slug), on_disk);
  }
  expect_row_names(after.invoke("list_plugins"), cut_product.slug, on_disk, new_release);
  expect_no_debris(home);
}

const KillCase kill_cases[] = {
    // Not recorded: the update is undone, the old release back in place.
    {"UpdateInACustomFolderAfterActivation", Road::custom, "1.2.0", "update", "after-activation", false,
     "1.2.0"},
    // Not recorded: the first install is undone.
    {"FirstInstallInACustomFolderAfterActivation", Road::custom, std::nullopt, "install", "after-activation",
     false, std::nullopt},
    // A backup beside the bundle: the helper's next batch puts the old release back.
    {"UpdateInTheMachineWideFolderAfterActivation", Road::machine_wide, "1.2.0", "update", "after-activation",
     false, "1.2.0"},
    // A new bundle with no backup beside it stands, and the record names it.
    {"FirstInstallInTheMachineWideFolderAfterActivation", Road::machine_wide, std::nullopt, "install",
     "after-activation", false, "1.3.0"},
    // Recorded: the removal stands.
    {"RemovalInACustomFolderAfterTheRecordSave", Road::custom, "1.2.0", "uninstall", "after-record-save",
     false, std::nullopt},
    // The old copy half deleted, then the new one removed by hand: nothing partial comes back.
    {"UpdateInACustomFolderHalfwayThroughDeletingTheOldCopy", Road::custom, "1.2.0", "update",
     "backup-delete-halfway", true, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Kills, KillAtAStep, testing::ValuesIn(kill_cases),
                         [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// The named steps that an operation reaches on a road: in place the Hub's placement; in the machine-wide
// folder the helper's copy and placement and the Hub's steps around them.
std::vector<std::string> steps_of(Road road, const std::string& action, bool first_install) {
  const bool brings = action != "uninstall";
  std::vector<std::string> steps = {"after-backup", "after-record-save"};
  if (brings) steps.push_back("after-activation");
  if (!first_install) steps.push_back("backup-delete-halfway");
  if (road == Road::custom) return steps;
  if (brings) {
    for (const char* step : {"helper-staging-copy", "helper-staging-rename", "hub-extraction"})
      steps.push_back(step);
  }
  for (const char* step : {"hub-after-helper-start", "hub-after-plan-sent", "hub-after-commit-record",
                           "hub-after-commit-answer"})
    steps.push_back(step);
  return steps;
}

// The seed of a random run: KILL_SETTLING_SEED replays one (with the run's filter), else a fresh one.
std::uint32_t run_seed() {
  if (const char* given = std::getenv("KILL_SETTLING_SEED"))
    return static_cast<std::uint32_t>(std::stoul(given));
  return std::random_device{}();
}

// Rounds of random operations on the cut product in one home, each cut off by a kill at a random named
// step or by SIGKILL of the bridge after a random delay, then a restart and the checks. A bridge that
// served the checks runs the next round when that one is cut by a delay.
class RandomKillRun {
 public:
  RandomKillRun(Road road, std::uint32_t seed) : home_(road), seed_(seed), random_(seed) {}

  // Runs rounds until `kills` of them cut a job off (at most three times as many rounds); stops at the
  // first round that breaks an invariant and prints the seed and every round so far.
  void run(int kills) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " (KILL_SETTLING_SEED replays it)");
    std::cout << "seed " << seed_ << std::endl;
    calibrate();
    for (int round = 0; cut_ < kills && round < 3 * kills && !testing::Test::HasFailure(); ++round)
      run_round(round);
    if (testing::Test::HasFailure()) {
      std::cout << "seed " << seed_ << ", rounds:\n";
      for (const std::string& line : log_) std::cout << "  " << line << "\n";
      return;
    }
    std::cout << log_.size() << " rounds, " << cut_ << " cut a job off" << std::endl;
    EXPECT_GE(cut_, kills);
  }

 private:
  // A clean install and update: the shorter of the two is the span over which the random delays spread,
  // so that most of them fall inside a job.
  void calibrate() {
    home_.publish("1.2.0");
    live_.emplace(home_.dir(), home_.site());
    timed_job("install", "1.2.0");
    home_.publish("1.3.0");
    timed_job("update", "1.3.0");
  }

  void timed_job(const std::string& action, const std::string& version) {
    const auto start = std::chrono::steady_clock::now();
    const Value job = run_job(*live_, cut_product.slug, action, version);
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    span_ = span_.count() == 0 ? took : std::min(span_, took);
    ASSERT_TRUE(live_->invoke("clear_install_history").contains("ok"));
  }

  template <typename T>
  T pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random_)];
  }

  // One round; counts it in cut_ when its kill cut the job off.
  void run_round(int round) {
    const std::optional<std::string> before = release_at(cut_product, home_.destination(cut_product));
    const std::string action = before ? pick<std::string>({"update", "repair", "uninstall"}) : "install";
    std::vector<std::string> targets;
    for (const std::string& version : cut_product.versions) {
      if (action == "install" || (action == "update" && version != before) ||
          (action != "update" && version == before))
        targets.push_back(version);
    }
    const std::string version = pick(targets);
    std::optional<std::string> step;
    std::chrono::milliseconds delay{0};
    if (std::bernoulli_distribution(0.5)(random_)) {
      step = pick(steps_of(home_.road(), action, !before));
    } else {
      delay = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, span_.count())(random_));
    }
    std::string line =
        "round " + std::to_string(round) + ": " + action + " " + before.value_or("(none)") + " -> " +
        version + ", " +
        (step ? "kill at " + *step
              : "SIGKILL after " + std::to_string(delay.count()) + " ms of " + std::to_string(span_.count()));
    log_.push_back(line);
    SCOPED_TRACE(line);
    home_.publish(version);

    if (step) live_.emplace(home_.dir(), home_.site(), *step);
    // A job may reach its kill point before the bridge has answered the enqueue.
    const std::optional<Value> queued = live_->try_invoke(
        "enqueue_install_jobs",
        test::one_job(cut_product.slug, action,
                      action == "uninstall" ? std::nullopt : std::optional<std::string>(version)));
    if (queued) {
      ASSERT_TRUE(queued->contains("ok")) << queued->dump();
    }
    if (step && !queued) {
      ASSERT_TRUE(live_->wait_for_own_kill()) << "no answer to the enqueue, and no kill ended the bridge";
    } else if (step) {
      const Bridge::JobEnd end = live_->wait_for_end_of((*queued)["ok"]["jobs"].back()["id"]);
      ASSERT_TRUE(end.job || end.killed) << "the bridge ended otherwise than by SIGKILL";
    } else {
      ASSERT_TRUE(queued.has_value()) << "no answer to the enqueue";
      std::this_thread::sleep_for(delay);  // the random moment under test
    }
    live_.reset();
    ASSERT_TRUE(test::helpers_ended(home_.path())) << "a helper still runs";
    expect_whole_or_absent("after the kill");

    live_.emplace(home_.dir(), home_.site());
    const Value queue = live_->invoke("get_install_queue");
    ASSERT_TRUE(queue.contains("ok")) << queue.dump();
    std::string outcome = "no job";
    bool cut = false;
    for (const Value& job : queue["ok"]["jobs"]) {
      EXPECT_NE(job["status"], "running") << job.dump();
      outcome = job["status"].get<std::string>() + " (" + job["phase"].get<std::string>() + ")";
      cut = job["status"] != "succeeded";
    }
    if (cut) ++cut_;
    log_.back() += "; job " + outcome;
    settle(*live_, home_);
    if (testing::Test::HasFatalFailure()) return;
    expect_settled(version);
    ASSERT_TRUE(live_->invoke("clear_install_history").contains("ok"));
    log_.back() += "; settled: " + release_at(cut_product, home_.destination(cut_product)).value_or("(none)");
  }

  // Every bundle is one whole release, or absent.
  void expect_whole_or_absent(std::string_view when) {
    for (const test::KnownReleases* product : {&cut_product, &other_product}) {
      const fs::path destination = home_.destination(*product);
      if (!fs::exists(fs::symlink_status(destination))) continue;
      EXPECT_EQ(test::look_at(*product, destination).holds, test::Holds::complete)
          << when << ": " << destination << " holds " << release_at(*product, destination).value_or("");
    }
  }

  // Once settled: each bundle whole or absent, its record and its row naming what is on disk, no debris.
  void expect_settled(const std::string& catalog_version) {
    expect_whole_or_absent("once settled");
    const Value rows = live_->invoke("list_plugins");
    for (const test::KnownReleases* product : {&cut_product, &other_product}) {
      SCOPED_TRACE(product->slug);
      const std::optional<std::string> on_disk = release_at(*product, home_.destination(*product));
      EXPECT_EQ(test::recorded_version(home_.path(), product->slug), on_disk) << "installed.json";
      expect_row_names(rows, product->slug, on_disk, product == &cut_product ? catalog_version : "3.0.0");
    }
    expect_no_debris(home_);
  }

  Home home_;
  std::uint32_t seed_;
  std::mt19937 random_;
  std::optional<Bridge> live_;  // the bridge that served the last checks
  std::chrono::milliseconds span_{0};
  int cut_ = 0;  // the rounds whose kill cut the job off
  std::vector<std::string> log_;
};

// The runs, each a CTest entry of its own so that they run side by side, each in a home of its own with
// a seed of its own; together they cut at least 160 jobs off.
struct RandomRun {
  const char* name;
  Road road;
};
const RandomRun random_runs[] = {
    {"InACustomFolder1", Road::custom},
    {"InACustomFolder2", Road::custom},
    {"InTheMachineWideFolder1", Road::machine_wide},
    {"InTheMachineWideFolder2", Road::machine_wide},
};
constexpr int kills_per_run = 40;

void PrintTo(const RandomRun& run, std::ostream* out) { *out << run.name; }

class RandomKills : public testing::TestWithParam<RandomRun> {};

TEST_P(RandomKills, EachKillIsSettledByTheNextStart) {
  RandomKillRun(GetParam().road, run_seed()).run(kills_per_run);
}

INSTANTIATE_TEST_SUITE_P(Runs, RandomKills, testing::ValuesIn(random_runs),
                         [](const testing::TestParamInfo<RandomRun>& info) { return info.param.name; });

}  // namespace
}  // namespace hub
