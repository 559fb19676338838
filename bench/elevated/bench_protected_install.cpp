// A protected install of a ~150 MiB plugin archive (the default folder: the elevated helper child, the
// manifests on both sides, the hashing copy, the commit exchange) against the same install into a custom
// folder (staging copy in place), in the same run, over loopback HTTPS. The rounds alternate which road
// goes first. Prints the median wall times, their ratio (goal: the protected install at most 1.15 times
// the custom one) and the machine's load. Then the least ratio the protected road can reach: its helper
// hashes every file it stages and the Hub then hashes the placed executable once more, so where the
// custom road makes a plain copy the protected one makes, at the least, a pass of SHA-256 over the
// executable. Both steps are timed after the rounds, on a bundle that one more custom install placed
// (in the page cache, as the install's own copy found it). The bundle's paths are kept short so that
// its manifest fits one protocol line.
// Usage: bench_protected_install [archive MiB, default 150] [rounds, default 5].
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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
#include "platform/os/executable.h"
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

// One install of GRANVEK into a fresh machine under `work`; its seconds, or a negative value.
double install_once(const std::string& origin, const fs::path& ca, const fs::path& work,
                    bool protected_road) {
  fs::create_directories(work / "app");
  fs::create_directories(work / "tmp");
  ::setenv("WINEPREFIX", (work / "wine").c_str(), 1);
  ::setenv("LOCALAPPDATA", (work / "local").c_str(), 1);
  const hub::AppData app(work / "app");
  if (!protected_road && !hub::save_settings(app, {{"vst3_dir", (work / "plugins").string()}})) return -1;

  hub::elevated::QueueBatch batch(app);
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
      .progress = [](std::string_view, std::string_view, std::uint8_t) {},
      .batch = batch,
      .beta = beta,
      .config = config};
  const auto start = Clock::now();
  auto result = hub::engine::run_install_job(context, "GRANVEK", {"vst3"}, std::nullopt, std::nullopt);
  batch.close();
  const double seconds = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s install failed: %s\n", protected_road ? "protected" : "custom",
                 result.error().c_str());
    return -1;
  }
  return seconds;
}

struct FloorSteps {
  double copy = 0;  // a plain copy of the bundle, as the custom road's placement makes it
  double hash = 0;  // one SHA-256 pass over its executable, the least the helper's hashing copy takes
};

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
  for (int round = 0; round < rounds; ++round) {
    const fs::path copy = work / ("copy-" + std::to_string(round));
    const auto copy_start = Clock::now();
    if (hub::engine::copy_dir_recursive(*bundle, copy)) return std::nullopt;
    copies.push_back(seconds_since(copy_start));
    fs::remove_all(copy);
    const auto hash_start = Clock::now();
    if (!hub::engine::executable_sha256(*executable)) return std::nullopt;
    hashes.push_back(seconds_since(hash_start));
  }
  return FloorSteps{.copy = hub::bench::median(copies), .hash = hub::bench::median(hashes)};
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
  const std::string load_before = hub::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    hub::test::TempDir a;
    hub::test::TempDir b;
    double c = 0;
    double p = 0;
    if (round % 2 == 0) {
      c = install_once(server.base_url(), server.ca_file(), a.path(), false);
      p = install_once(server.base_url(), server.ca_file(), b.path(), true);
    } else {
      p = install_once(server.base_url(), server.ca_file(), b.path(), true);
      c = install_once(server.base_url(), server.ca_file(), a.path(), false);
    }
    if (c < 0 || p < 0) return 1;
    custom.push_back(c);
    guarded.push_back(p);
  }
  const double c = hub::bench::median(custom);
  const double p = hub::bench::median(guarded);
  std::printf("archive: %.1f MiB, rounds: %d (medians, order alternated)\n",
              static_cast<double>(archive.size()) / (1 << 20), rounds);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  std::printf("custom folder install:    %.3f s\n", c);
  std::printf("protected install:        %.3f s\n", p);
  std::printf("ratio protected/custom:   %.2f (goal <= 1.15) %s\n", p / c, p / c <= 1.15 ? "met" : "MISSED");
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
  return 0;
}
