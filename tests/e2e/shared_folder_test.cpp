// Plugin folders that are not the Hub's alone, through hub-test-bridge (the real assembly and setup):
// two Hubs on two data folders with one custom folder, the second started while the first's job holds
// its hidden copies there; another maker's hidden copies of the same name form in a custom folder; and
// leftovers of the test's own under the next names a Hub with frozen ids makes (a sandbox's fixed clock
// and process id).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/demo_catalog.h"
#include "support/https_server.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* slug = "QMX7ZA";
constexpr const char* bundle_name = "QMX7ZA.vst3";
constexpr const char* removed_detail = "Removed from your plugin folders. Restart your DAW to rescan.";

std::string installed_detail(const fs::path& bundle) {
  return "Installed and verified: " + bundle.string() + ". Restart or rescan your DAW.";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path data_folder_of(const fs::path& home) { return home / "config" / "com.dadezazuz.hub"; }

// Every entry under `root` by its relative path: a file's SHA-256 (so that a failure shows no bytes),
// "(folder)", or "(link to <target>)".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string relative = entry->path().lexically_relative(root).generic_string();
    if (entry->is_symlink()) {
      entries[relative] = "(link to " + fs::read_symlink(entry->path()).string() + ")";
    } else if (entry->is_directory()) {
      entries[relative] = "(folder)";
    } else {
      entries[relative] = crypto::sha256_hex(read_text(entry->path()));
    }
  }
  return entries;
}

// The tree of one release's bundle, as tree_of shows it.
std::map<std::string, std::string> release_tree(const std::string& version) {
  std::map<std::string, std::string> entries;
  for (const auto& file : demo::demo_bundle_files(slug, version)) {
    std::string relative = file.name.substr(file.name.find('/') + 1);
    if (relative.empty()) continue;
    if (relative.ends_with('/')) {
      relative.pop_back();
      entries[relative] = "(folder)";
    } else {
      entries[relative] = crypto::sha256_hex(file.data);
    }
  }
  return entries;
}

// The names in `folder` of the hidden copies of the product's bundle, sorted.
std::vector<std::string> hidden_copies(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(std::string(".") + bundle_name + ".")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> recorded_version(const fs::path& home) {
  auto records = json::parse(read_text(data_folder_of(home) / "installed.json"));
  if (!records || !records->is_object() || !records->contains(slug)) return std::nullopt;
  return (*records)[slug].get<std::string>();
}

json::Value request(const std::string& action, const std::string& version) {
  Value out = {{"slug", slug}, {"name", slug}, {"action", action}};
  if (action != "uninstall") {
    out["formats"] = {"vst3"};
    out["version"] = version;
  }
  return out;
}

// Queues one job and waits until it has ended; that job.
Value run_job(const test::BridgeProcess& bridge, const Value& job_request) {
  const Value queued = bridge.invoke("enqueue_install_jobs", {{"requests", Value::array({job_request})}});
  if (!queued.contains("ok")) throw std::runtime_error("not queued: " + queued.dump());
  return bridge.wait_for_queue(test::queue_settled)["jobs"].back();
}

// installed.json of a bridge's data folder made a FIFO, each of whose reads the test serves: the record's
// bytes as they were. A read that comes while `holds` is true is kept waiting until release(), so the job
// that reads is held at that read (in place, its commit's) for as long as the test needs.
// NOTE: each served read leaves behind a fresh FIFO under the record's name before it gets its bytes, so
// that the next reader can never share the pipe of the last.
class HeldRecord {
 public:
  explicit HeldRecord(const fs::path& home)
      : file_(data_folder_of(home) / "installed.json"), bytes_(read_text(file_)) {
    fresh_fifo();
  }
  ~HeldRecord() {
    try {
      if (!released_) release();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the record was not put back: " << error.what();
    }
  }
  HeldRecord(const HeldRecord&) = delete;
  HeldRecord& operator=(const HeldRecord&) = delete;

  // Serves every read until one comes while `holds()`; false when none came within a minute.
  bool hold_when(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      // Opened without waiting: it fails with ENXIO as long as no reader has the FIFO open.
      const int fd = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENXIO)
          throw std::runtime_error("cannot open the FIFO: " + std::string(std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (holds()) {
        held_ = fd;
        return true;
      }
      fresh_fifo();
      serve(fd);
    }
    return false;
  }

  // The record is a file again, and the held read gets its bytes.
  void release() {
    released_ = true;
    const fs::path temp = file_.string() + ".held";
    std::ofstream(temp, std::ios::binary) << bytes_;
    fs::rename(temp, file_);
    if (held_ >= 0) serve(held_);
    held_ = -1;
  }

 private:
  void fresh_fifo() {
    const fs::path temp = file_.string() + ".held";
    if (::mkfifo(temp.c_str(), 0600) != 0)
      throw std::runtime_error("no FIFO: " + std::string(std::strerror(errno)));
    fs::rename(temp, file_);
  }
  void serve(int fd) {
    const ssize_t wrote = ::write(fd, bytes_.data(), bytes_.size());
    ::close(fd);
    if (wrote != static_cast<ssize_t>(bytes_.size())) throw std::runtime_error("short write to the FIFO");
  }

  fs::path file_;
  std::string bytes_;
  int held_ = -1;
  bool released_ = false;
};

// Homes of bridges (each a data folder, a Hub) and one custom plugin folder that they choose.
class SharedFolder : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}};
  }
  void choose_folder(const test::BridgeProcess& bridge) const {
    const Value set = bridge.invoke("set_install_location", {{"path", plugins().string()}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
  }
  fs::path plugins() const { return shared / "plugins"; }
  fs::path bundle() const { return plugins() / bundle_name; }

  test::TempDir shared;
  test::HttpsServer site;
};

// The first Hub's job is held while its hidden copies are in the shared folder (its update's backup
// beside the new bundle, its removal's backup alone), at its next read of its install record; the
// second Hub starts then, and its settling at start must leave those copies as they are. Released, the
// first's job succeeds without a warning, and the folder holds what it made.
TEST_F(SharedFolder, ASecondHubStartedDuringAnotherHubsJobLeavesItsCopiesAlone) {
  struct Case {
    const char* label;
    std::string action;
    std::optional<std::string> release_after;  // none: no bundle
  };
  const std::vector<Case> cases = {{"an update", "update", "3.1.0"},
                                   {"a removal", "uninstall", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test::TempDir first_home;
    const test::TempDir second_home;
    fs::remove_all(plugins());
    test::publish_demo_releases(site, {{slug, "3.0.0"}});
    test::BridgeProcess first(HUB_TEST_BRIDGE, first_home.path(), environment());
    choose_folder(first);
    ASSERT_EQ(run_job(first, test::install_request({slug, "3.0.0"}))["status"], "succeeded");
    ASSERT_TRUE(first.invoke("clear_install_history").contains("ok"));
    {
      test::BridgeProcess second(HUB_TEST_BRIDGE, second_home.path(), environment());
      choose_folder(second);
    }

    test::publish_demo_releases(site, {{slug, "3.1.0"}});
    HeldRecord record(first_home.path());
    const Value queued =
        first.invoke("enqueue_install_jobs", {{"requests", Value::array({request(c.action, "3.1.0")})}});
    ASSERT_TRUE(queued.contains("ok")) << queued.dump();
    ASSERT_TRUE(record.hold_when([&] { return !hidden_copies(plugins()).empty(); }))
        << "the first Hub's job never read its record while its copies were there";
    const auto held = tree_of(plugins());

    test::BridgeProcess second(HUB_TEST_BRIDGE, second_home.path(), environment());
    // Commands are served once the setup step, which settles, has run.
    ASSERT_TRUE(second.invoke("get_install_queue").contains("ok"));
    EXPECT_EQ(tree_of(plugins()), held) << "the second Hub's start touched the first's copies";

    record.release();
    const Value job = first.wait_for_queue(test::queue_settled)["jobs"].back();
    EXPECT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["detail"], c.release_after ? installed_detail(bundle()) : std::string(removed_detail))
        << job.dump();
    if (c.release_after) {
      EXPECT_EQ(tree_of(bundle()), release_tree(*c.release_after));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(bundle()))) << "the removed bundle is back";
    }
    EXPECT_EQ(recorded_version(first_home.path()), c.release_after);
    EXPECT_TRUE(hidden_copies(plugins()).empty());
  }
}

// Another maker's bundles in the custom folder with hidden copies named as the Hub names its own: a lone
// backup, and a stage and a backup beside a bundle. A restarted Hub settles the folder (its own stage
// goes) and leaves every one of them as it was.
TEST_F(SharedFolder, AHubsStartLeavesAnotherMakersHiddenCopiesAlone) {
  const test::TempDir home;
  {
    test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), environment());
    choose_folder(bridge);
  }
  const std::vector<std::string> foreign = {".Lone.vst3.backup-1-2-3", ".Other.vst3.stage-1-2-3",
                                            ".Other.vst3.backup-1-2-3", "Other.vst3"};
  for (const auto& name : foreign)
    shared.write(fs::path("plugins") / name / "Contents/x86_64-win/Other.vst3", name);
  shared.write(fs::path("plugins") / (std::string(".") + bundle_name + ".stage-1-2-3") / "Contents/partial",
               "x");
  auto expected = tree_of(plugins());
  for (auto entry = expected.begin(); entry != expected.end();)
    entry =
        entry->first.starts_with(std::string(".") + bundle_name) ? expected.erase(entry) : std::next(entry);

  test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), environment());
  ASSERT_TRUE(bridge.invoke("get_install_queue").contains("ok"));
  EXPECT_EQ(tree_of(plugins()), expected);
}

// Frozen ids (a sandbox's clock and process id): the names a fresh Hub makes repeat those of a Hub
// before it. A leftover link or folder stands under each of the next stage names (in the custom folder)
// or download folder names (in the temp folder), made once the Hub has started, so that its settling at
// start has not seen them; a folder held locked by another process, as a running Hub holds its own.
// The install succeeds with a real bundle folder of the release, and every leftover is as it was.
constexpr const char* frozen_process = "4242";
constexpr const char* frozen_clock = "1700000000000000000";
// The counters of the ids that a fresh Hub has drawn by the time it names its stage and download folder
// for its first job lie below this, with room to spare.
constexpr int leftover_counters = 16;

// Descriptors of folders this process holds locked, closed at the end of a case.
struct Locks {
  std::vector<int> fds;
  ~Locks() {
    for (int fd : fds) ::close(fd);
  }
};

TEST_F(SharedFolder, ALeftoverUnderTheNextNameIsNeitherUsedNorTouched) {
  enum class Kind { link, folder };
  struct Case {
    const char* label;
    Kind kind;
    bool stage;  // else the download folder
  };
  const std::vector<Case> cases = {
      {"a link under the next stage names", Kind::link, true},
      {"a folder under the next stage names", Kind::folder, true},
      {"a link under the next download folder names", Kind::link, false},
      {"a folder under the next download folder names", Kind::folder, false},
  };
  test::publish_demo_releases(site, {{slug, "3.0.0"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.kind == Kind::folder && c.stage && !test::runs_as_root()) {
      std::cout << test::skipped(test::gives_files_away) << " (" << c.label << ")\n";
      continue;
    }
    test::TempDir home;
    fs::remove_all(plugins());
    fs::create_directories(plugins());
    auto variables = environment();
    variables["OSTREVAN_HUB_ID_PROCESS"] = frozen_process;
    variables["OSTREVAN_HUB_ID_CLOCK_NS"] = frozen_clock;
    test::BridgeProcess bridge(HUB_TEST_BRIDGE, home.path(), variables);
    choose_folder(bridge);

    const fs::path folder = c.stage ? plugins() : home / "tmp";
    const fs::path elsewhere = home / "elsewhere";
    Locks locks;
    for (int counter = 0; counter < leftover_counters; ++counter) {
      const std::string id = std::string(frozen_process) + "-" + frozen_clock + "-" + std::to_string(counter);
      const fs::path leftover = folder / (c.stage ? std::string(".") + bundle_name + ".stage-" + id
                                                  : "ostvhub_dl_" + std::string(slug) + "-" + id);
      if (c.kind == Kind::link) {
        fs::create_directories(elsewhere / std::to_string(counter));
        fs::create_directory_symlink(elsewhere / std::to_string(counter), leftover);
      } else {
        fs::create_directories(leftover);
        std::ofstream(leftover / "left.txt") << "left by another run";
        if (c.stage) {
          // A stage folder of the Hub's own is one that settling deletes: the leftover that stays is
          // another user's.
          test::give_to(leftover, test::other_user);
        } else {
          locks.fds.push_back(::open(leftover.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          ASSERT_EQ(::flock(locks.fds.back(), LOCK_EX | LOCK_NB), 0);
        }
      }
    }
    const auto before = tree_of(folder);
    const auto elsewhere_before = tree_of(elsewhere);

    const Value job = run_job(bridge, test::install_request({slug, "3.0.0"}));
    EXPECT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["detail"], installed_detail(bundle())) << job.dump();
    EXPECT_FALSE(fs::is_symlink(bundle())) << "the bundle is a link";
    EXPECT_EQ(tree_of(bundle()), release_tree("3.0.0"));
    auto after = tree_of(folder);
    for (auto entry = after.begin(); entry != after.end();)
      entry = entry->first == bundle_name || entry->first.starts_with(std::string(bundle_name) + "/")
                  ? after.erase(entry)
                  : std::next(entry);
    EXPECT_EQ(after, before) << "a leftover was changed";
    EXPECT_EQ(tree_of(elsewhere), elsewhere_before) << "a link was followed";
  }
}

}  // namespace
}  // namespace hub
