// A protected install of a ~150 MiB plugin archive (the default folder: the elevated helper child, the
// manifests on both sides, the hashing copy, the commit exchange) against the same install into a custom
// folder (staging copy in place), in the same run, over loopback HTTPS. The rounds alternate which road
// goes first. Prints the median wall times, their ratio (goal: the protected install at most 1.15 times
// the custom one) and the machine's load. Then the least ratio the protected road can reach: its helper
// hashes every file it stages and the Hub then hashes the placed executable once more, so where the
// custom road makes a plain copy the protected one makes, at the least, a pass of SHA-256 over the
// executable. Both steps are timed after the rounds, on a bundle that one more custom install placed
// (in the page cache, as the install's own copy found it). The bundle's paths are kept short so that
// its manifest fits one protocol line. Each road's phases are printed too (medians): the job's progress
// steps on the Hub, and on the protected road the steps of the helper's session as the Hub sees them,
// so that the helper's own work (from the Operation sent to its commit request, and after the commit
// answer) stands apart from the Hub's. Last, the helper's start alone (its executable loaded and ended
// at once), which the protected road adds whole: the helper is launched only once the plan has passed
// every check, and the Hub has nothing left to do while it starts.
// Usage: bench_protected_install [archive MiB, default 150] [rounds, default 5].
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account/beta_road.h"
#include "bench_support.h"
#include "core/store.h"
#include "elevated/batch_client.h"
#include "engine/bundle_verify.h"
#include "engine/job_runner.h"
#include "engine/locations.h"
#include "engine/queue_records.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/os/elevation.h"
#include "platform/os/executable.h"
#include "platform/os/unique_fd.h"
#include "platform/zip/zip.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hub::bench::seconds_since;

// One large executable, four sample banks and short-named presets.
std::string build_archive(double target_mib) {
  const double scale = target_mib / 87.0;  // binary_like_bytes deflates to a little over half its size
  hub::test::ZipWriter writer;
  const std::string top = "GRANVEK.vst3/Contents/";
  writer.file(top + "x86_64-win/GRANVEK.vst3",
              hub::test::binary_like_bytes(static_cast<std::size_t>(scale * (100u << 20)), 1));
  for (int r = 0; r < 4; ++r) {
    writer.file(top + "R/b" + std::to_string(r),
                hub::test::binary_like_bytes(static_cast<std::size_t>(scale * (16u << 20)), 10 + r));
  }
  for (int p = 0; p < 2000; ++p) {
    writer.file(top + "P/" + std::to_string(p / 100) + "/" + std::to_string(p),
                std::string(200 + p % 900, static_cast<char>('a' + p % 26)));
  }
  return writer.finish();
}

// The steps of one install in order, each with its seconds since the start. A progress phase counts
// once, at its first report ("Downloading · 12%" as "Downloading").
class Timeline {
 public:
  Timeline() : start_(Clock::now()) {}
  void mark(std::string_view step) {
    const std::string name(step.substr(0, step.find(" · ")));
    if (!marks_.empty() && marks_.back().first == name) return;
    marks_.emplace_back(name, seconds_since(start_));
  }
  const std::vector<std::pair<std::string, double>>& marks() const { return marks_; }

 private:
  Clock::time_point start_;
  std::vector<std::pair<std::string, double>> marks_;
};

// What happens before each step, by the step's name and the one before it (the custom road's placement
// ends at "Finishing" right after "Installing").
std::string what_ends_at(const std::string& previous, const std::string& step) {
  namespace steps = hub::elevated::session_steps;
  static const std::map<std::string, std::string, std::less<>> phases{
      {std::string(hub::engine::connecting_phase), "Hub: catalog and release"},
      {"Downloading", "Hub: request, until the first bytes"},
      {std::string(hub::engine::extracting_phase), "Hub: download, digest and archive checks"},
      {std::string(hub::engine::installing_phase), "Hub: extraction"},
      {std::string(hub::engine::protected_phase), "Hub: targets"},
      {std::string(steps::planned), "Hub: plan (manifest from the extraction's digests, checks)"},
      {std::string(steps::launched), "Hub: listener, nonce, launch"},
      {std::string(steps::hello), "helper: process start, connect, hello"},
      {std::string(steps::ready), "helper: Begin checked, ready"},
      {std::string(steps::sent), "Hub: Operation sent"},
      {std::string(steps::asked), "helper: operation checks, staging copy hashing every file, swap"},
      {std::string(steps::answered), "Hub: commit check (installed executable hashed, record saved)"},
      {std::string(steps::done), "helper: after the commit answer"},
      {std::string(hub::engine::finishing_phase), "Hub: session result"},
      {"end", "Hub: result sentence"}};
  if (step == hub::engine::finishing_phase && previous == hub::engine::installing_phase)
    return "Hub: placement (staging copy, executable verified, record saved)";
  const auto found = phases.find(step);
  return found != phases.end() ? found->second : step;
}

// One install of GRANVEK into a fresh machine under `work`; its seconds, or a negative value. Its steps
// go to `timeline` when one is given.
double install_once(const std::string& origin, const fs::path& ca, const fs::path& work, bool protected_road,
                    Timeline* timeline = nullptr) {
  fs::create_directories(work / "app");
  fs::create_directories(work / "tmp");
  ::setenv("WINEPREFIX", (work / "wine").c_str(), 1);
  ::setenv("LOCALAPPDATA", (work / "local").c_str(), 1);
  const hub::AppData app(work / "app");
  if (!protected_road && !hub::save_settings(app, {{"vst3_dir", (work / "plugins").string()}})) return -1;

  hub::elevated::BatchClientConfig batch_config;
  if (timeline) batch_config.on_step = [timeline](std::string_view step) { timeline->mark(step); };
  hub::elevated::QueueBatch batch(app, batch_config);
  hub::account::BetaRoad beta;  // stable jobs only: never asked
  hub::engine::Job job{.id = "bench", .status = hub::engine::Status::running};
  job.request.slug = "GRANVEK";
  job.request.formats = {"vst3"};
  batch.resolve(job, hub::engine::Snapshot{.jobs = {job}});
  hub::engine::RunnerConfig config;
  config.origin = origin;
  config.extra_ca_file = ca;
  config.temp_folder = work / "tmp";
  const hub::engine::RunnerContext context{
      .app = app,
      .progress =
          [timeline](std::string_view, std::string_view phase, std::uint8_t) {
            if (timeline) timeline->mark(phase);
          },
      .batch = batch,
      .beta = beta,
      .config = config};
  const auto start = Clock::now();
  auto result = hub::engine::run_install_job(context, "GRANVEK", {"vst3"}, std::nullopt, std::nullopt);
  batch.close();
  const double seconds = seconds_since(start);
  if (timeline) timeline->mark("end");
  if (!result) {
    std::fprintf(stderr, "%s install failed: %s\n", protected_road ? "protected" : "custom",
                 result.error().c_str());
    return -1;
  }
  return seconds;
}

// The median time of each phase over the rounds' timelines, in the order of the first; a round whose
// steps differ from the first's is left out of the figures.
void print_phases(const char* road, const std::vector<Timeline>& timelines) {
  if (timelines.empty()) return;
  const auto& first = timelines.front().marks();
  std::printf("%s phases (median s):\n", road);
  for (std::size_t i = 0; i < first.size(); ++i) {
    std::vector<double> spans;
    for (const Timeline& timeline : timelines) {
      const auto& marks = timeline.marks();
      if (marks.size() != first.size()) continue;
      spans.push_back(marks[i].second - (i > 0 ? marks[i - 1].second : 0.0));
    }
    const std::string previous = i > 0 ? first[i - 1].first : std::string();
    std::printf("  %7.3f  %s\n", hub::bench::median(spans), what_ends_at(previous, first[i].first).c_str());
  }
}

struct FloorSteps {
  double copy = 0;   // a plain copy of the bundle, as the custom road's placement makes it
  double hash = 0;   // one SHA-256 pass over its executable, the least the helper's hashing copy takes
  double start = 0;  // the helper's executable started and ended at once (a nonce line it refuses)
};

// The seconds from the spawn of the helper with a nonce line it refuses until it has ended: what its
// start costs before it could connect. None when it cannot be started.
std::optional<double> time_helper_start() {
  const std::vector<std::string> argv{HUB_EXECUTABLE, std::string(hub::os::helper_switch),
                                      "/none/helper.sock"};
  // An input that ends at once: the helper refuses it without waiting for a line.
  const hub::os::UniqueFd empty(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto start = Clock::now();
  auto helper = hub::os::elevator().spawn(argv, empty.get());
  if (!helper) return std::nullopt;
  while (!helper->poll_exit()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return seconds_since(start);
}

// The medians of `rounds` timings of both steps on the bundle that a custom install under `work` placed;
// none when the install, a copy or a hash fails.
std::optional<FloorSteps> time_floor_steps(const std::string& origin, const fs::path& ca,
                                           const fs::path& work, int rounds) {
  if (install_once(origin, ca, work, false) < 0) return std::nullopt;
  const auto bundle = hub::engine::install_target(hub::AppData(work / "app"), "GRANVEK");
  if (!bundle) return std::nullopt;
  const auto executable = hub::engine::bundle_executable_path(*bundle);
  if (!executable) return std::nullopt;
  std::vector<double> copies;
  std::vector<double> hashes;
  std::vector<double> starts;
  for (int round = 0; round < rounds; ++round) {
    const fs::path copy = work / ("copy-" + std::to_string(round));
    const auto copy_start = Clock::now();
    if (hub::engine::copy_dir_recursive(*bundle, copy)) return std::nullopt;
    copies.push_back(seconds_since(copy_start));
    fs::remove_all(copy);
    const auto hash_start = Clock::now();
    if (!hub::engine::executable_sha256(*executable)) return std::nullopt;
    hashes.push_back(seconds_since(hash_start));
    const auto started = time_helper_start();
    if (!started) return std::nullopt;
    starts.push_back(*started);
  }
  return FloorSteps{.copy = hub::bench::median(copies),
                    .hash = hub::bench::median(hashes),
                    .start = hub::bench::median(starts)};
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 150.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const hub::os::ScopedRunningExecutable helper(HUB_EXECUTABLE);
  const std::string archive = build_archive(mib);
  hub::test::HttpsServer server;
  const std::string digest = hub::crypto::sha256_hex(archive);
  hub::json::Value entry = {{"slug", "GRANVEK"}, {"name", "GRANVEK"}, {"blurb", "b"}, {"version", "1.0.0"}};
  entry["downloads"] = {{"win", server.url("/downloads/hub/GRANVEK-win.zip")}};
  entry["artifacts"] = {{"win", {{"sha256", digest}, {"size_bytes", archive.size()}}}};
  server.serve("/hub/catalog.json",
               hub::test::Reply::with_body(hub::json::Value{{"plugins", {entry}}}.dump()));
  server.serve("/downloads/hub/GRANVEK-win.zip", hub::test::Reply::with_body(archive));

  std::vector<double> custom;
  std::vector<double> guarded;
  std::vector<Timeline> custom_phases;
  std::vector<Timeline> guarded_phases;
  const std::string load_before = hub::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    hub::test::TempDir a;
    hub::test::TempDir b;
    double c = 0;
    double p = 0;
    Timeline custom_timeline;
    Timeline guarded_timeline;
    const auto run_custom = [&] {
      custom_timeline = Timeline();
      c = install_once(server.base_url(), server.ca_file(), a.path(), false, &custom_timeline);
    };
    const auto run_protected = [&] {
      guarded_timeline = Timeline();
      p = install_once(server.base_url(), server.ca_file(), b.path(), true, &guarded_timeline);
    };
    if (round % 2 == 0) {
      run_custom();
      run_protected();
    } else {
      run_protected();
      run_custom();
    }
    if (c < 0 || p < 0) return 1;
    custom.push_back(c);
    guarded.push_back(p);
    custom_phases.push_back(std::move(custom_timeline));
    guarded_phases.push_back(std::move(guarded_timeline));
  }
  const double c = hub::bench::median(custom);
  const double p = hub::bench::median(guarded);
  std::printf("archive: %.1f MiB, rounds: %d (medians, order alternated)\n",
              static_cast<double>(archive.size()) / (1 << 20), rounds);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  std::printf("custom folder install:    %.3f s\n", c);
  std::printf("protected install:        %.3f s\n", p);
  std::printf("ratio protected/custom:   %.2f (goal <= 1.15) %s\n", p / c, p / c <= 1.15 ? "met" : "MISSED");
  print_phases("custom folder install", custom_phases);
  print_phases("protected install", guarded_phases);
  hub::test::TempDir floor_work;
  const auto floor = time_floor_steps(server.base_url(), server.ca_file(), floor_work.path(), 5);
  if (!floor) {
    std::fprintf(stderr, "the floor's steps could not be timed\n");
    return 1;
  }
  std::printf("plain copy of the bundle: %.3f s; one SHA-256 pass over its executable: %.3f s\n", floor->copy,
              floor->hash);
  std::printf("least possible ratio:     %.2f (that pass in place of the copy, nothing else added)\n",
              (c - floor->copy + floor->hash) / c);
  std::printf("helper start alone:       %.3f s (its executable loaded and ended at once)\n", floor->start);
  std::printf("least ratio with it:      %.2f (the helper's start added, which no Hub step overlaps)\n",
              (c - floor->copy + floor->hash + floor->start) / c);
  return 0;
}
