// One whole install of a ~150 MiB plugin archive over loopback HTTPS: the job runner's download, size and
// digest checks, archive inspection, extraction, placement and executable verification, against the same
// steps done by `curl`, `sha256sum`, `unzip -q` and `cp -r` in the same run, the rounds alternating which
// goes first. Prints the ratio of the median wall times (goal: the Hub at most 0.5 times the tools' time),
// the median of each step, the Hub's peak memory during the install (goal: at most the archive's size plus
// 64 MiB) and the machine's load.
// Usage: bench_install [archive MiB, default 150] [rounds, default 5]; HUB_BENCH_INSTALL_MIB sets the size.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/beta_road.h"
#include "bench_support.h"
#include "install_bench.h"
#include "platform/crypto/sha256.h"
#include "support/https_server.h"

namespace {

namespace fs = std::filesystem;
using hub::bench::Clock;
using hub::bench::HubRun;
using hub::bench::seconds_since;

// The Hub's side, in a fresh process: see StepClock::print for its line.
int child_install(const std::string& origin, const std::string& ca_file, const fs::path& work) {
  if (!hub::bench::prepare_hub_folders(work)) return 1;
  const hub::AppData app(work / "app");
  hub::bench::NoElevatedBatch batch;
  hub::account::BetaRoad beta;  // stable jobs only: never asked
  hub::bench::StepClock clock;
  hub::engine::RunnerConfig config;
  config.origin = origin;
  config.extra_ca_file = ca_file;
  config.temp_folder = work / "hub-tmp";
  const hub::engine::RunnerContext context{
      .app = app, .progress = clock.hook(), .batch = batch, .beta = beta, .config = config};
  auto result = hub::engine::run_install_job(context, "GRANVEK", {"vst3"}, std::nullopt, std::nullopt);
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
    return 1;
  }
  clock.print();
  return 0;
}

HubRun run_hub(const std::string& origin, const fs::path& ca, const fs::path& work) {
  return hub::bench::run_child({"--child-install", origin, ca.string(), work.string()});
}

// Runs a tool with an argument vector; its seconds, or a negative value when it failed.
double run_tool(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

struct ToolsRun {
  double curl = 0, sha = 0, unzip = 0, cp = 0;
  double total() const { return curl + sha + unzip + cp; }
  bool ok = false;
};

ToolsRun run_tools(const std::string& url, const fs::path& ca, const fs::path& work) {
  ToolsRun run;
  fs::create_directories(work / "tools-plugins");
  const auto file = (work / "download.zip").string();
  run.curl = run_tool({"curl", "-sS", "--fail", "--cacert", ca.string(), "-o", file, url});
  run.sha = run_tool({"sha256sum", file});
  run.unzip = run_tool({"unzip", "-q", "-o", file, "-d", (work / "tools-x").string()});
  run.cp =
      run_tool({"cp", "-r", (work / "tools-x" / "GRANVEK.vst3").string(), (work / "tools-plugins").string()});
  run.ok = run.curl >= 0 && run.sha >= 0 && run.unzip >= 0 && run.cp >= 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-install") return child_install(argv[2], argv[3], argv[4]);
  double target_mib = 150;
  if (const char* env = std::getenv("HUB_BENCH_INSTALL_MIB")) target_mib = std::atof(env);
  if (argc > 1) target_mib = std::atof(argv[1]);
  if (!(target_mib > 0)) {
    std::fprintf(stderr, "usage: bench_install [archive MiB]\n");
    return 2;
  }

  const fs::path root = hub::bench::make_bench_root("hub-bench-install");
  if (root.empty()) return 1;

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::uint64_t archive_size = 0;
  std::vector<HubRun> hub_runs;
  std::vector<ToolsRun> tool_runs;
  const std::string load_before = hub::bench::load_average();
  bool ok = true;
  {
    hub::test::HttpsServer server;
    {
      const std::string archive = hub::bench::build_archive(target_mib);
      archive_size = archive.size();
      hub::bench::serve_stable_release(server, archive, hub::crypto::sha256_hex(archive), 1 << 20);
    }
    for (int round = 0; round < rounds && ok; ++round) {
      const fs::path work = root / ("round" + std::to_string(round));
      fs::create_directories(work);
      HubRun hub_run;
      ToolsRun tools;
      if (round % 2 == 0) {
        hub_run = run_hub(server.base_url(), server.ca_file(), work);
        tools = run_tools(server.url("/downloads/hub/GRANVEK-win.zip"), server.ca_file(), work);
      } else {
        tools = run_tools(server.url("/downloads/hub/GRANVEK-win.zip"), server.ca_file(), work);
        hub_run = run_hub(server.base_url(), server.ca_file(), work);
      }
      ok = hub_run.ok && tools.ok;
      hub_runs.push_back(hub_run);
      tool_runs.push_back(tools);
      fs::remove_all(work);
    }
  }
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  using hub::bench::median_of;
  const double hub_total = median_of(hub_runs, [](const HubRun& r) { return r.total; });
  const double tools_total = median_of(tool_runs, [](const ToolsRun& r) { return r.total(); });
  const long peak_kib = hub::bench::largest_peak(hub_runs);
  const double mib = 1024.0 * 1024.0;
  const double ratio = hub_total / tools_total;
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  const double budget_mib = static_cast<double>(archive_size) / mib + 64;
  std::printf("archive: %.1f MiB, rounds: %d (medians, order alternated)\n",
              static_cast<double>(archive_size) / mib, rounds);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  std::printf("hub:   total %.3f s (catalog %.3f, download+checks %.3f, extract %.3f, place+verify %.3f)\n",
              hub_total, median_of(hub_runs, [](const HubRun& r) { return r.connect; }),
              median_of(hub_runs, [](const HubRun& r) { return r.download; }),
              median_of(hub_runs, [](const HubRun& r) { return r.extract; }),
              median_of(hub_runs, [](const HubRun& r) { return r.place; }));
  std::printf("tools: total %.3f s (curl %.3f, sha256sum %.3f, unzip %.3f, cp -r %.3f)\n", tools_total,
              median_of(tool_runs, [](const ToolsRun& r) { return r.curl; }),
              median_of(tool_runs, [](const ToolsRun& r) { return r.sha; }),
              median_of(tool_runs, [](const ToolsRun& r) { return r.unzip; }),
              median_of(tool_runs, [](const ToolsRun& r) { return r.cp; }));
  std::printf("ratio hub/tools: %.2f (goal <= 0.50) %s\n", ratio, ratio <= 0.5 ? "met" : "MISSED");
  std::printf("peak memory of the install: %.1f MiB (goal <= %.1f MiB: archive + 64 MiB) %s\n", peak_mib,
              budget_mib, peak_mib <= budget_mib ? "met" : "MISSED");
  return 0;
}
