// The cleanup scan of deep and wide copies through hub-test-bridge at the soft limit of 1,024 open files,
// each against a flat copy with as many entries, every copy alone in a fresh bridge: a chain 19,000
// folders deep and a comb of 6,000 levels (a folder and a file at each level), which are fingerprinted; a
// chain 19,000 folders deep of 255-byte names, whose paths are refused once they pass their limit; and a
// folder of 1,000,000 files with 250-byte names, refused one entry past the node limit (its flat copy has
// nearly as many files as that limit takes: 19,998 and its root). Prints each scan's median time, the ratio
// to the flat copy (goal: at most 4) and the bridge's resident peak (VmHWM; goal: under 256 MiB). Usage:
// bench_cleanup_deep_scan [rounds, default 5].
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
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
using hub::test::DeepTrees;

constexpr double memory_goal_mib = 256;
constexpr double ratio_goal = 4;

struct Run {
  double seconds = 0;   // the median of the rounds
  double peak_mib = 0;  // the bridge's resident peak after all rounds
  bool answered = false;
};

// The one copy that `make` builds, in a fresh bridge, scanned `rounds` times; each scan must answer with a
// fingerprint, or with `problem` when one is given.
Run scan_copy(const std::function<void(DeepTrees&)>& make, const char* problem, int rounds) {
  const hub::test::TempDir home;
  const hub::test::HttpsServer site;
  DeepTrees trees(home.path());
  make(trees);
  auto bridge = hub::test::start_bridge_at_soft_limit(
      HUB_TEST_BRIDGE, home.path(), 1'024,
      {{"OSTREVAN_HUB_SITE", site.base_url()}, {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()}});
  Run run;
  if (!bridge) return run;
  std::vector<double> times;
  run.answered = true;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const hub::json::Value scan = bridge->invoke("scan_plugin_cleanup");
    times.push_back(hub::bench::seconds_since(start));
    bool ok = scan.contains("ok") && scan["ok"]["entries"].size() == 1;
    if (ok) {
      const hub::json::Value& entry = scan["ok"]["entries"][0];
      ok = problem == nullptr ? entry["fingerprint"].is_string() : entry["problem"] == problem;
    }
    if (!ok) std::fprintf(stderr, "scan failed: %s\n", scan.dump().substr(0, 400).c_str());
    run.answered = run.answered && ok;
  }
  run.seconds = hub::bench::median(times);
  run.peak_mib = static_cast<double>(hub::test::peak_resident_bytes(bridge->pid())) / (1024.0 * 1024.0);
  return run;
}

std::function<void(DeepTrees&)> deep(int levels, DeepShape shape, std::string folder = "d") {
  return [=](DeepTrees& trees) { trees.make("GRANVEK.vst3", levels, shape, folder); };
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Case {
    const char* name;
    std::function<void(DeepTrees&)> make;
    const char* problem;  // the answer expected instead of a fingerprint
    int flat_levels;      // a flat copy of this many levels has two files per level
  };
  const std::vector<Case> cases = {
      // The chain has one entry per level and its file; the comb two per level.
      {"chain 19,000 folders deep", deep(19'000, DeepShape::chain), nullptr, 9'500},
      {"comb 6,000 levels deep", deep(6'000, DeepShape::comb), nullptr, 6'000},
      {"chain 19,000 folders deep of 255-byte names", deep(19'000, DeepShape::chain, std::string(255, 'n')),
       "Contains paths too long to inspect safely; review manually.", 9'500},
      {"folder of 1,000,000 files with 250-byte names",
       [](DeepTrees& trees) {
         hub::test::make_wide(trees.folder() / "GRANVEK.vst3/Contents", 1'000'000, 250);
       },
       "Too many files to inspect safely.", 9'999},
  };
  std::printf("rounds: %d (medians), each copy alone in a fresh bridge at a soft limit of 1,024 open files\n",
              rounds);
  std::printf("load average: %s\n", hub::bench::load_average().c_str());
  try {
    for (const Case& item : cases) {
      const Run tested = scan_copy(item.make, item.problem, rounds);
      const Run flat = scan_copy(deep(item.flat_levels, DeepShape::flat), nullptr, rounds);
      if (!tested.answered || !flat.answered) {
        std::fprintf(stderr, "%s: a copy was not answered as expected\n", item.name);
        return 1;
      }
      const double ratio = tested.seconds / flat.seconds;
      const bool met = ratio <= ratio_goal && tested.peak_mib < memory_goal_mib;
      std::printf(
          "%s (%s): %.3f s; flat copy of %d files: %.3f s; ratio %.2f (goal <= %.0f); peak memory %.0f MiB "
          "(flat %.0f MiB, goal < %.0f MiB) %s\n",
          item.name, item.problem == nullptr ? "fingerprinted" : item.problem, tested.seconds,
          2 * item.flat_levels, flat.seconds, ratio, ratio_goal, tested.peak_mib, flat.peak_mib,
          memory_goal_mib, met ? "met" : "MISSED");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
  std::printf("load average after: %s\n", hub::bench::load_average().c_str());
  return 0;
}
