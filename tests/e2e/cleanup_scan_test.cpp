// The cleanup scan through hub-test-bridge at the soft limit of open files that many systems set
// (1,024): bundles far deeper than that limit, and many deep ones at once, are fingerprinted in bounded
// memory, and other commands answer while a scan runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/deep_trees.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr rlim_t soft_open_files = 1'024;
constexpr std::uint64_t peak_memory_bytes = 256ull << 20;
// What a scan of one folder far wider than the node limit may add to the bridge's resident peak.
constexpr std::uint64_t wide_folder_growth_bytes = 32ull << 20;
// The fingerprint's byte limit: a file of this size is still read.
constexpr off_t largest_read_file = off_t{1} << 31;

std::unique_ptr<test::BridgeProcess> start_with_soft_limit(const test::TempDir& home,
                                                           const test::HttpsServer& site) {
  return test::start_bridge_at_soft_limit(
      HUB_TEST_BRIDGE, home.path(), soft_open_files,
      {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
}

// The descriptor that the process `pid` holds open on `file`, or -1.
int descriptor_on(pid_t pid, const fs::path& file) {
  std::error_code error;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code unread;
    if (fs::read_symlink(it->path(), unread) == file) return std::stoi(it->path().filename().string());
  }
  return -1;
}

// How far the process `pid` has read through its descriptor `fd` (the "pos:" of its fdinfo).
std::optional<std::uint64_t> read_position(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  std::uint64_t value = 0;
  while (info >> key >> value) {
    if (key == "pos:") return value;
  }
  return std::nullopt;
}

Value scan_entries(const Value& scan) {
  if (!scan.contains("ok")) {
    ADD_FAILURE() << scan.dump();
    return Value::array();
  }
  return scan["ok"]["entries"];
}

// Every entry of the scan was read whole: no problem, a fingerprint.
void expect_all_fingerprinted(const Value& entries) {
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["fingerprint"].is_string()) << entry.dump();
  }
}

TEST(CleanupScan, OtherCommandsAnswerWhileAScanOfCombsDeeperThanTheOpenFileLimitRuns) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  // Two copies of one comb, deeper than the open-file limit, in two approved folders: identical duplicates.
  trees.make("GRANVEK.vst3", 1'500, test::DeepShape::comb);
  trees.make("Ostrevan/GRANVEK.vst3", 1'500, test::DeepShape::comb);
  // A third copy holds the scan for as long as the test wants: a file that the walk lists at the size the
  // fingerprint still reads, and which then grows while it is read.
  fs::create_directories(trees.folder() / "QUILMO.vst3");
  std::ofstream(trees.folder() / "QUILMO.vst3/held").close();
  // As the system names the file of a descriptor.
  const fs::path held = fs::canonical(trees.folder() / "QUILMO.vst3/held");
  ASSERT_EQ(::truncate(held.c_str(), largest_read_file), 0);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);
  const pid_t pid = bridge->pid();

  std::atomic<bool> scanned = false;
  Value scan;
  std::thread scanning([&] {
    try {
      scan = bridge->invoke("scan_plugin_cleanup");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "scan: " << error.what();
    }
    scanned = true;
  });
  // The scan is reading the held file ...
  int fd = -1;
  while (!scanned && (fd = descriptor_on(pid, held)) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool holding = fd >= 0 && ::truncate(held.c_str(), off_t{1} << 40) == 0;
  // ... and had not reached its end as listed when it grew: it reads on until the file shrinks again.
  const auto position = holding ? read_position(pid, fd) : std::nullopt;
  EXPECT_TRUE(position && *position < static_cast<std::uint64_t>(largest_read_file))
      << "the scan ended early";
  if (holding && position) {
    try {
      EXPECT_TRUE(bridge->invoke("get_install_queue").contains("ok"));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "no answer while the scan runs: " << error.what();
    }
    EXPECT_FALSE(scanned) << "the queue answered only once the scan had ended";
    EXPECT_EQ(descriptor_on(pid, held), fd) << "the queue answered only once the scan had ended";
  }
  ::truncate(held.c_str(), 0);
  scanning.join();

  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), 3u) << scan.dump();
  expect_all_fingerprinted(entries);
  EXPECT_EQ(entries[0]["slug"], "GRANVEK");
  EXPECT_EQ(entries[0]["fingerprint"], entries[1]["fingerprint"]);
}

// A chain 19,000 folders deep and a comb of 6,000 levels, each near the node limit, fingerprinted in one
// scan with the bridge's memory staying bounded (its resident peak, VmHWM).
TEST(CleanupScan, AChain19000FoldersDeepAndA6000LevelCombAreFingerprintedInBoundedMemory) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  trees.make("GRANVEK.vst3", 19'000, test::DeepShape::chain);
  trees.make("KAVLUN.vst3", 6'000, test::DeepShape::comb);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);
  const Value scan = bridge->invoke("scan_plugin_cleanup");
  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), 2u) << scan.dump();
  expect_all_fingerprinted(entries);
  const std::uint64_t peak = test::peak_resident_bytes(bridge->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, peak_memory_bytes) << peak / (1 << 20) << " MiB";
}

// 20 copies of one product, each a comb 200 levels deep: on a machine of many cores the scan walks them
// all at once, and within the open-file limit every one is fingerprinted.
TEST(CleanupScan, TwentyDeepCopiesOfOneProductAreAllFingerprinted) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  for (const std::string& name : test::granvek_names(20)) trees.make(name, 200, test::DeepShape::comb);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);

  const Value scan = bridge->invoke("scan_plugin_cleanup");
  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), 20u) << scan.dump();
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_EQ(entry["fingerprint"], entries[0]["fingerprint"]) << entry.dump();
  }
}

// The Hub raises its soft limit of open files to the hard one as it starts, so that the walks of a scan
// need not share the 1,024 that many systems still set.
TEST(CleanupScan, TheHubRaisesItsSoftLimitOfOpenFilesToTheHardOneAtStart) {
  const test::TempDir home;
  const test::HttpsServer site;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) GTEST_SKIP() << "the hard limit of open files is too low to lower the soft one";
  auto bridge = test::start_bridge_inheriting_soft_limit(
      HUB_TEST_BRIDGE, home.path(), own.rlim_max / 2,
      {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
  ASSERT_TRUE(bridge);
  const auto limits = test::open_file_limits_of(bridge->pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->rlim_cur, own.rlim_max);
  EXPECT_EQ(limits->rlim_max, own.rlim_max);
}

// One folder of 200,000 files with 250-byte names in a bundle: the walk stops reading its listing one
// entry past the node limit, so the bridge's resident peak grows with that limit, not with the folder's
// width (listed whole and every entry's status read, it grew by some 100 MiB).
TEST(CleanupScan, AFolderFarWiderThanTheNodeLimitIsRefusedWithoutBeingListedWhole) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  test::make_wide(trees.folder() / "GRANVEK.vst3/Contents", 200'000, 250);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);
  // What the bridge holds before it scans: its start and its first command.
  ASSERT_TRUE(bridge->invoke("get_install_queue").contains("ok"));
  const std::uint64_t before = test::peak_resident_bytes(bridge->pid());
  ASSERT_GT(before, 0u);

  const Value scan = bridge->invoke("scan_plugin_cleanup");
  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), 1u) << scan.dump().substr(0, 400);
  EXPECT_EQ(entries[0]["problem"], "Too many files to inspect safely.");
  EXPECT_TRUE(entries[0]["fingerprint"].is_null());
  const std::uint64_t grown = test::peak_resident_bytes(bridge->pid()) - before;
  EXPECT_LT(grown, wide_folder_growth_bytes) << grown / (1 << 20) << " MiB";
}

// What a scan adds to the bridge's resident peak, with its answer.
struct MeasuredScan {
  Value scan;
  std::uint64_t grown = 0;
};

MeasuredScan measure_scan(const test::BridgeProcess& bridge) {
  // What the bridge holds before it scans: its start and its first command.
  EXPECT_TRUE(bridge.invoke("get_install_queue").contains("ok"));
  const std::uint64_t before = test::peak_resident_bytes(bridge.pid());
  EXPECT_GT(before, 0u);
  MeasuredScan measured{bridge.invoke("scan_plugin_cleanup")};
  measured.grown = test::peak_resident_bytes(bridge.pid()) - before;
  return measured;
}

// 200,000 files with 250-byte names beside two copies in the machine-wide folder: the listing keeps only
// the copies, so the resident peak grows with them, not with the folder's width (keeping every entry
// with its status, it grew by some 100 MiB).
TEST(CleanupScan, AScanBesideAFolderOf200000EntriesKeepsOnlyTheCopies) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  test::make_wide(trees.folder(), 200'000, 250);
  trees.make("GRANVEK.vst3", 3, test::DeepShape::comb);
  trees.make("KAVLUN.vst3", 3, test::DeepShape::comb);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);

  const MeasuredScan measured = measure_scan(*bridge);
  const Value entries = scan_entries(measured.scan);
  ASSERT_EQ(entries.size(), 2u) << measured.scan.dump().substr(0, 400);
  expect_all_fingerprinted(entries);
  EXPECT_EQ(entries[0]["slug"], "GRANVEK");
  EXPECT_EQ(entries[1]["slug"], "KAVLUN");
  EXPECT_LT(measured.grown, wide_folder_growth_bytes) << measured.grown / (1 << 20) << " MiB";
}

// The same width beside one backup in the quarantine folder: the scan's quarantine list keeps only the
// entries that hold a bundle, and lists the backup.
TEST(CleanupScan, AQuarantineFolderOf200000EntriesListsItsBackupInBoundedMemory) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  // In memory with the deep trees, and removed with them: a link at the quarantine folder's own path is
  // followed, and the scan takes nothing from a subfolder of the VST3 folder that names no copy.
  const fs::path quarantine = trees.folder() / "quarantine";
  const fs::path data = home / "config" / "com.dadezazuz.hub";
  fs::create_directories(data);
  fs::create_directory_symlink(quarantine, data / "plugin-quarantine");
  test::make_wide(quarantine, 200'000, 250);
  const Value record = {{"id", "17-1"},
                        {"original", (trees.folder() / "GRANVEK.vst3").string()},
                        {"slug", "GRANVEK"},
                        {"fingerprint", std::string(64, 'a')},
                        {"kept_at", (trees.folder() / "Ostrevan" / "GRANVEK.vst3").string()}};
  fs::create_directories(quarantine / "17-1" / "bundle.disabled" / "Contents");
  std::ofstream(quarantine / "17-1" / "record.json") << record.dump();
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);

  const MeasuredScan measured = measure_scan(*bridge);
  ASSERT_TRUE(measured.scan.contains("ok")) << measured.scan.dump().substr(0, 400);
  const Value& backups = measured.scan["ok"]["backups"];
  ASSERT_EQ(backups.size(), 1u) << backups.dump().substr(0, 400);
  EXPECT_EQ(backups[0], record);
  EXPECT_LT(measured.grown, wide_folder_growth_bytes) << measured.grown / (1 << 20) << " MiB";
}

// 16 deep copies of one product at a limit of 128 open files, soft and hard: the scan takes its share of
// what the limit leaves, on as few threads as that allows, and every copy is fingerprinted.
TEST(CleanupScan, SixteenDeepCopiesAreAllFingerprintedAt128OpenFiles) {
  const test::TempDir home;
  const test::HttpsServer site;
  test::DeepTrees trees(home.path());
  const std::vector<std::string> names = test::granvek_names(16);
  for (const std::string& name : names) trees.make(name, 2'000, test::DeepShape::comb);
  auto bridge = test::start_bridge_at_soft_limit(
      HUB_TEST_BRIDGE, home.path(), 128,
      {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}}, 128);
  ASSERT_TRUE(bridge);

  const Value scan = bridge->invoke("scan_plugin_cleanup");
  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), names.size()) << scan.dump().substr(0, 400);
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_EQ(entry["fingerprint"], entries[0]["fingerprint"]) << entry.dump();
  }
}

}  // namespace
}  // namespace hub
