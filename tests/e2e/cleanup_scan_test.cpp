// The cleanup scan through hub-test-bridge at the soft limit of open files that many systems set
// (1,024): bundles far deeper than that limit, and many deep ones at once, are fingerprinted in bounded
// memory, and other commands answer while a scan runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr rlim_t soft_open_files = 1'024;
constexpr std::uint64_t peak_memory_bytes = 256ull << 20;
// The fingerprint's byte limit: a file of this size is still read.
constexpr off_t largest_read_file = off_t{1} << 31;

enum class Shape {
  chain,  // a folder "d" at each level and one file "z" at the bottom
  comb,   // a folder "d" and a file "z" at each level, so that the walk comes back to every level
};

// Builds `levels` folders "d" below `top` (created), one at a time relative to the one above, so that no
// path is ever longer than a name.
void make_deep(const fs::path& top, int levels, Shape shape) {
  fs::create_directories(top);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << top;
  for (int i = 1; i <= levels; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(below, 0);
    at = below;
    if (shape == Shape::chain && i < levels) continue;
    const int file = ::openat(at, "z", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    const std::string content = std::to_string(i);
    ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(file);
  }
  ::close(at);
}

// The bridge's machine-wide VST3 folder, and the deep copies in it. It lies in memory (/dev/shm) where
// there is such a folder, linked from the home folder: removing thousands of folders from a disk takes
// long. On the way out the deep trees are removed a level at a time from the bottom, climbing by "..",
// so that no path grows with the depth (the temp folder's own removal walks by full paths).
class DeepTrees {
 public:
  explicit DeepTrees(const test::TempDir& home) {
    std::error_code error;
    const fs::path memory = "/dev/shm";
    std::string pattern =
        ((fs::is_directory(memory, error) ? memory : fs::temp_directory_path()) / "hub-deep-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const fs::path vst3 = home / "wine/drive_c/Program Files/Common Files/VST3";
    fs::create_directories(vst3.parent_path());
    fs::create_directory_symlink(folder_, vst3);
  }
  DeepTrees(const DeepTrees&) = delete;
  DeepTrees& operator=(const DeepTrees&) = delete;
  ~DeepTrees() {
    for (const fs::path& top : tops_) remove_below(top);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The VST3 folder's real place.
  const fs::path& folder() const { return folder_; }

  void make(const fs::path& relative, int levels, Shape shape) {
    tops_.push_back(folder_ / relative);
    make_deep(tops_.back(), levels, shape);
  }

 private:
  static void remove_below(const fs::path& top) {
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int below; at >= 0 && (below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
         ++depth) {
      ::close(at);
      at = below;
    }
    for (; at >= 0 && depth > 0; --depth) {
      ::unlinkat(at, "z", 0);
      const int above = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = above;
      if (at >= 0) ::unlinkat(at, "d", AT_REMOVEDIR);
    }
    if (at >= 0) ::close(at);
  }

  fs::path folder_;
  std::vector<fs::path> tops_;
};

// The bridge, started with the lowered soft limit, which it inherits; this process keeps its own.
// Under AddressSanitizer the bridge's memory is measured with a small quarantine of freed blocks: the
// sanitizer's default keeps 256 MiB of them resident, which is the sanitizer's memory, not the Hub's.
std::unique_ptr<test::BridgeProcess> start_with_soft_limit(const test::TempDir& home,
                                                           const test::HttpsServer& site) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer_options =
      (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") +
      "quarantine_size_mb=16";
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(soft_open_files, saved.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  std::unique_ptr<test::BridgeProcess> bridge;
  try {
    bridge = std::make_unique<test::BridgeProcess>(
        HUB_TEST_BRIDGE, home.path(),
        std::map<std::string, std::string>{{"OSTREVAN_HUB_SITE", site.base_url()},
                                           {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()},
                                           {"ASAN_OPTIONS", sanitizer_options}});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return bridge;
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

// The most resident memory the process `pid` has had (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1'024;
  }
  return 0;
}

Value scan_entries(const Value& scan) {
  if (!scan.contains("ok")) {
    ADD_FAILURE() << scan.dump();
    return Value::array();
  }
  return scan["ok"]["entries"];
}

TEST(CleanupScan, OtherCommandsAnswerWhileAScanOfCombsDeeperThanTheOpenFileLimitRuns) {
  const test::TempDir home;
  const test::HttpsServer site;
  DeepTrees trees(home);
  // Two copies of one comb, deeper than the open-file limit, in two approved folders: identical duplicates.
  trees.make("GRANVEK.vst3", 1'500, Shape::comb);
  trees.make("Ostrevan/GRANVEK.vst3", 1'500, Shape::comb);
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
  while (!scanned && (fd = descriptor_on(pid, held)) < 0) {
  }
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
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["fingerprint"].is_string()) << entry.dump();
  }
  EXPECT_EQ(entries[0]["slug"], "GRANVEK");
  EXPECT_EQ(entries[0]["fingerprint"], entries[1]["fingerprint"]);
}

// A chain 19,000 folders deep and a comb of 6,000 levels, each near the node limit, fingerprinted in one
// scan with the bridge's memory staying bounded (its resident peak, VmHWM).
TEST(CleanupScan, AChain19000FoldersDeepAndA6000LevelCombAreFingerprintedInBoundedMemory) {
  const test::TempDir home;
  const test::HttpsServer site;
  DeepTrees trees(home);
  trees.make("GRANVEK.vst3", 19'000, Shape::chain);
  trees.make("KAVLUN.vst3", 6'000, Shape::comb);
  auto bridge = start_with_soft_limit(home, site);
  ASSERT_TRUE(bridge);
  const Value scan = bridge->invoke("scan_plugin_cleanup");
  const Value entries = scan_entries(scan);
  ASSERT_EQ(entries.size(), 2u) << scan.dump();
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["fingerprint"].is_string()) << entry.dump();
  }
  const std::uint64_t peak = peak_memory(bridge->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, peak_memory_bytes) << peak / (1 << 20) << " MiB";
}

// 20 copies of one product, each a comb 200 levels deep: on a machine of many cores the scan walks them
// all at once, and within the open-file limit every one is fingerprinted.
TEST(CleanupScan, TwentyDeepCopiesOfOneProductAreAllFingerprinted) {
  const test::TempDir home;
  const test::HttpsServer site;
  DeepTrees trees(home);
  // The bundle name in as many mixes of letter case: each is a copy of GRANVEK.
  for (unsigned mask = 0; mask < 20; ++mask) {
    std::string name = "GRANVEK";
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((mask >> i) & 1) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    trees.make(name + ".vst3", 200, Shape::comb);
  }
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

}  // namespace
}  // namespace hub
