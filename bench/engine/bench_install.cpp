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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/beta_road.h"
#include "bench_support.h"
#include "core/store.h"
#include "engine/job_runner.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/zip/zip.h"
#include "support/https_server.h"
#include "zip_writer/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bundle shaped like a real instrument: one large executable, a few sample banks, many small presets.
std::string build_archive(double target_mib) {
  struct Item {
    std::string name;
    std::string data;
    std::string payload;
  };
  // binary_like_bytes deflates to a little over half its size.
  const double scale = target_mib / 87.0;
  const std::string top = "GRANVEK.vst3/Contents/";
  std::vector<Item> items;
  items.push_back({top + "x86_64-win/GRANVEK.vst3",
                   hub::test::binary_like_bytes(static_cast<std::size_t>(scale * (100u << 20)), 1),
                   {}});
  for (int r = 0; r < 4; ++r) {
    items.push_back({top + "Resources/Samples/bank" + std::to_string(r) + ".bin",
                     hub::test::binary_like_bytes(static_cast<std::size_t>(scale * (16u << 20)), 10 + r),
                     {}});
  }
  const auto presets = static_cast<std::size_t>(std::max(50.0, scale * 3000));
  for (std::size_t p = 0; p < presets; ++p) {
    items.push_back(
        {top + "Resources/Presets/" + std::to_string(p / 100) + "/Preset " + std::to_string(p) + ".vstpreset",
         "<preset id=\"" + std::to_string(p) + "\">" + std::string(200 + p % 900, 'a' + p % 26) + "</preset>",
         {}});
  }
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < items.size(); i = next++)
          items[i].payload = hub::test::zip_compress(hub::zip::kDeflate, items[i].data, 6);
      });
    }
  }
  hub::test::ZipWriter writer;
  for (Item& item : items) {
    hub::test::ZipEntry entry;
    entry.name = item.name;
    entry.crc = hub::test::zip_crc32(item.data);
    entry.central_size = entry.local_size = item.data.size();
    entry.payload = std::move(item.payload);
    entry.unix_mode = 0100644;
    writer.add(std::move(entry));
  }
  return writer.finish();
}

// The high-water mark of this process's resident memory. NOTE: not the rusage of the child as its parent
// sees it: that counts the parent's pages the child shared between fork and exec.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The install goes into a custom folder: the elevated batch is never asked (bench/elevated measures it).
class NoElevatedBatch final : public hub::engine::ElevatedBatch {
 public:
  void resolve(const hub::engine::Job&, const hub::engine::Snapshot&) override {}
  std::optional<std::string> stop_text(const hub::engine::Job&) override { return std::nullopt; }
  hub::Result<hub::engine::Warnings> plan_system_install(std::string_view, const std::optional<fs::path>&,
                                                         const fs::path&, bool,
                                                         const hub::engine::CommitWork&) override {
    return hub::fail(std::string("not measured here"));
  }
  void close() override {}
};

// The Hub's side, in a fresh process so that its peak resident size is the install's own. Prints the
// seconds of: catalog, download and checks, extraction, placement and verification, total; then its
// peak resident memory in KiB.
int child_install(const std::string& origin, const std::string& ca_file, const fs::path& work) {
  ::setenv("WINEPREFIX", (work / "wine").c_str(), 1);
  ::setenv("LOCALAPPDATA", (work / "local").c_str(), 1);
  const hub::AppData app(work / "app");
  if (!hub::save_settings(app, {{"vst3_dir", (work / "hub-plugins").string()}})) return 1;
  fs::create_directories(work / "hub-tmp");

  NoElevatedBatch batch;
  hub::account::BetaRoad beta;  // stable jobs only: never asked
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  const auto start = Clock::now();
  hub::engine::RunnerConfig config;
  config.origin = origin;
  config.extra_ca_file = ca_file;
  config.temp_folder = work / "hub-tmp";
  const hub::engine::RunnerContext context{
      .app = app,
      .progress =
          [&](std::string_view, std::string_view phase, std::uint8_t) {
            if (!phase.starts_with("Downloading")) marks.emplace_back(std::string(phase), Clock::now());
          },
      .batch = batch,
      .beta = beta,
      .config = config,
  };
  auto result = hub::engine::run_install_job(context, "GRANVEK", {"vst3"}, std::nullopt, std::nullopt);
  const double total = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
    return 1;
  }
  auto at = [&](std::string_view phase) {
    for (const auto& [name, time] : marks) {
      if (name == phase) return std::chrono::duration<double>(time - start).count();
    }
    return 0.0;
  };
  std::printf("%.6f %.6f %.6f %.6f %.6f %ld\n", at("Connecting"), at("Extracting") - at("Connecting"),
              at("Installing") - at("Extracting"), at("Finishing") - at("Installing"), total, peak_kib());
  return 0;
}

struct HubRun {
  double catalog = 0, download = 0, extract = 0, place = 0, total = 0;
  long peak_kib = 0;
  bool ok = false;
};

HubRun run_hub(const std::string& origin, const fs::path& ca, const fs::path& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "bench_install", "--child-install", origin.c_str(), ca.c_str(), work.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char text[256] = {};
  const ssize_t n = ::read(fds[0], text, sizeof text - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  HubRun run;
  run.ok = n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text, "%lf %lf %lf %lf %lf %ld", &run.catalog, &run.download, &run.extract, &run.place,
                       &run.total, &run.peak_kib) == 6;
  return run;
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

  std::string pattern = (fs::temp_directory_path() / "hub-bench-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::uint64_t archive_size = 0;
  std::vector<HubRun> hub_runs;
  std::vector<ToolsRun> tool_runs;
  const std::string load_before = hub::bench::load_average();
  bool ok = true;
  {
    hub::test::HttpsServer server;
    {
      const std::string archive = build_archive(target_mib);
      archive_size = archive.size();
      const std::string url = server.url("/downloads/hub/GRANVEK-win.zip");
      const hub::json::Value entry = {
          {"slug", "GRANVEK"},
          {"name", "GRANVEK"},
          {"blurb", "bench"},
          {"version", "1.0.0"},
          {"downloads", {{"win", url}}},
          {"artifacts",
           {{"win", {{"sha256", hub::crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}}};
      server.serve("/hub/catalog.json",
                   hub::test::Reply::with_body(hub::json::Value{{"plugins", {entry}}}.dump()));
      hub::test::Reply reply = hub::test::Reply::with_body(archive);
      reply.chunk_size = 1 << 20;
      server.serve("/downloads/hub/GRANVEK-win.zip", std::move(reply));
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

  const auto median_of = [](const auto& runs, auto field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(field(run));
    return hub::bench::median(values);
  };
  const double hub_total = median_of(hub_runs, [](const HubRun& r) { return r.total; });
  const double tools_total = median_of(tool_runs, [](const ToolsRun& r) { return r.total(); });
  long peak_kib = 0;
  for (const HubRun& run : hub_runs) peak_kib = std::max(peak_kib, run.peak_kib);
  const double mib = 1024.0 * 1024.0;
  const double ratio = hub_total / tools_total;
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  const double budget_mib = static_cast<double>(archive_size) / mib + 64;
  std::printf("archive: %.1f MiB, rounds: %d (medians, order alternated)\n",
              static_cast<double>(archive_size) / mib, rounds);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  std::printf("hub:   total %.3f s (catalog %.3f, download+checks %.3f, extract %.3f, place+verify %.3f)\n",
              hub_total, median_of(hub_runs, [](const HubRun& r) { return r.catalog; }),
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
