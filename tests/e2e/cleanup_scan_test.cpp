// The cleanup scan through hub-test-bridge at the soft limit of open files that many systems set
// (1,024): bundles far deeper than that limit are fingerprinted, and other commands go on answering
// while the scan runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr int levels = 1'500;

// A chain of `levels` folders "d" below `top`, with a file "z" at its bottom, made one level at a time
// relative to the one above: its full path is longer than a path may be.
void make_chain(const fs::path& top) {
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << top;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(below, 0);
    at = below;
  }
  const int file = ::openat(at, "z", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ::close(at);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
}

// The bridge, started with the lowered soft limit, which it inherits; this process keeps its own.
std::unique_ptr<test::BridgeProcess> start_with_soft_limit(const test::TempDir& home,
                                                           const test::HttpsServer& site, rlim_t soft) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(soft, saved.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  std::unique_ptr<test::BridgeProcess> bridge;
  try {
    bridge = std::make_unique<test::BridgeProcess>(
        HUB_TEST_BRIDGE, home.path(),
        std::map<std::string, std::string>{{"OSTREVAN_HUB_SITE", site.base_url()},
                                           {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return bridge;
}

TEST(CleanupScan, BundlesDeeperThanTheOpenFileLimitAreFingerprintedWhileOtherCommandsAnswer) {
  const test::TempDir home;
  const test::HttpsServer site;
  // Two copies of one deep tree, in two approved folders: identical duplicates.
  for (const char* copy : {"GRANVEK.vst3", "Ostrevan/GRANVEK.vst3"}) {
    const fs::path bundle = home / "wine/drive_c/Program Files/Common Files/VST3" / copy;
    fs::create_directories(bundle);
    make_chain(bundle);
  }
  auto bridge = start_with_soft_limit(home, site, 1'024);
  ASSERT_TRUE(bridge);

  std::atomic<bool> scanned = false;
  Value scan;
  std::thread scanning([&] {
    try {
      scan = bridge->invoke("scan_plugin_cleanup");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "scan: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "scan failed";
    }
    scanned = true;
  });
  // Bounded by a count, not a time: the scan ends long before.
  int answers = 0;
  bool all_answered = true;
  do {
    const Value queue = bridge->invoke("get_install_queue");
    all_answered = all_answered && queue.contains("ok");
    ++answers;
  } while (!scanned && answers < 1'000'000);
  scanning.join();
  EXPECT_TRUE(all_answered);

  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  const Value& entries = scan["ok"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << scan.dump();
  for (const Value& entry : entries) {
    EXPECT_TRUE(entry["problem"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["fingerprint"].is_string()) << entry.dump();
  }
  EXPECT_EQ(entries[0]["fingerprint"], entries[1]["fingerprint"]);
}

}  // namespace
}  // namespace hub
