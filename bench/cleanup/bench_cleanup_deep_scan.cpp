// The cleanup scan of deep copies through hub-test-bridge at the soft limit of 1,024 open files: a chain
// 19,000 folders deep and a comb of 6,000 levels (a folder and a file at each level), each against a flat
// copy with as many entries, every copy alone in a fresh bridge. Prints each scan's median time, the
// ratio of deep to flat (goal: at most 4) and the bridge's resident peak (VmHWM; goal: under 256 MiB).
// Usage: bench_cleanup_deep_scan [rounds, default 5].
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/json/json.h"
#include "support/deep_trees.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using hub::test::DeepShape;

constexpr double memory_goal_mib = 256;
constexpr double ratio_goal = 4;

struct Run {
  double seconds = 0;   // the median of the rounds
  double peak_mib = 0;  // the bridge's resident peak after all rounds
  bool fingerprinted = false;
};

// One copy of `levels` levels of `shape` in a fresh bridge, scanned `rounds` times.
Run scan_copy(DeepShape shape, int levels, int rounds) {
  const hub::test::TempDir home;
  const hub::test::HttpsServer site;
  hub::test::DeepTrees trees(home.path());
  trees.make("GRANVEK.vst3", levels, shape);
  auto bridge = hub::test::start_bridge_at_soft_limit(
      HUB_TEST_BRIDGE, home.path(), 1'024,
      {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
  Run run;
  if (!bridge) return run;
  std::vector<double> times;
  run.fingerprinted = true;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const hub::json::Value scan = bridge->invoke("scan_plugin_cleanup");
    times.push_back(hub::bench::seconds_since(start));
    const bool ok = scan.contains("ok") && scan["ok"]["entries"].size() == 1 &&
                    scan["ok"]["entries"][0]["fingerprint"].is_string();
    if (!ok) std::fprintf(stderr, "scan failed: %s\n", scan.dump().substr(0, 400).c_str());
    run.fingerprinted = run.fingerprinted && ok;
  }
  run.seconds = hub::bench::median(times);
  run.peak_mib = static_cast<double>(hub::test::peak_resident_bytes(bridge->pid())) / (1024.0 * 1024.0);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Case {
    const char* name;
    DeepShape shape;
    int levels;
    int flat_levels;  // a flat copy of this many levels has two files per level
  };
  // The chain has one entry per level and its file; the comb two per level.
  const std::vector<Case> cases = {{"chain 19,000 folders deep", DeepShape::chain, 19'000, 9'500},
                                   {"comb 6,000 levels deep", DeepShape::comb, 6'000, 6'000}};
  std::printf("rounds: %d (medians), each copy alone in a fresh bridge at a soft limit of 1,024 open files\n",
              rounds);
  std::printf("load average: %s\n", hub::bench::load_average().c_str());
  try {
    for (const Case& item : cases) {
      const Run deep = scan_copy(item.shape, item.levels, rounds);
      const Run flat = scan_copy(DeepShape::flat, item.flat_levels, rounds);
      if (!deep.fingerprinted || !flat.fingerprinted) {
        std::fprintf(stderr, "%s: a copy was not fingerprinted\n", item.name);
        return 1;
      }
      const double ratio = deep.seconds / flat.seconds;
      const bool met = ratio <= ratio_goal && deep.peak_mib < memory_goal_mib;
      std::printf(
          "%s: %.3f s; flat copy of %d files: %.3f s; ratio %.2f (goal <= %.0f); peak memory %.0f MiB "
          "(flat %.0f MiB, goal < %.0f MiB) %s\n",
          item.name, deep.seconds, 2 * item.flat_levels, flat.seconds, ratio, ratio_goal, deep.peak_mib,
          flat.peak_mib, memory_goal_mib, met ? "met" : "MISSED");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
  std::printf("load average after: %s\n", hub::bench::load_average().c_str());
  return 0;
}
