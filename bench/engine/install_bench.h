// What the install benchmarks share: the ~150 MiB plugin archive they serve, the install done in a
// fresh child process (so that its peak resident size is the install's own) and the timing of its
// steps, read back by the parent from the child's one line of output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/store.h"
#include "engine/job_runner.h"
#include "platform/json/json.h"
#include "platform/zip/zip.h"
#include "support/https_server.h"
#include "zip_writer/zip_writer.h"

namespace hub::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A bundle shaped like a real instrument: one large executable, a few sample banks, many small presets.
inline std::string build_archive(double target_mib) {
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
inline long peak_kib() {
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

// The Hub's folders of one child install below `work`: a Wine prefix, settings that point the VST3
// folder at a custom folder, and the download folders' root. False when the settings cannot be saved.
inline bool prepare_hub_folders(const fs::path& work) {
  ::setenv("WINEPREFIX", (work / "wine").c_str(), 1);
  ::setenv("LOCALAPPDATA", (work / "local").c_str(), 1);
  const hub::AppData app(work / "app");
  if (!hub::save_settings(app, {{"vst3_dir", (work / "hub-plugins").string()}})) return false;
  fs::create_directories(work / "hub-tmp");
  return true;
}

// The steps of one install as the job runner reports them, timed from `start`.
class StepClock {
 public:
  StepClock() : start_(Clock::now()) {}

  hub::engine::ProgressHook hook() {
    return [this](std::string_view, std::string_view phase, std::uint8_t) {
      if (!phase.starts_with("Downloading")) marks_.emplace_back(std::string(phase), Clock::now());
    };
  }

  // Prints the child's line: the seconds until "Connecting" (catalog, or the signed plan), of the
  // download and its checks, the extraction, the placement and verification, the whole; then the peak
  // resident memory in KiB.
  void print() const {
    const double total = seconds_since(start_);
    std::printf("%.6f %.6f %.6f %.6f %.6f %ld\n", at("Connecting"), at("Extracting") - at("Connecting"),
                at("Installing") - at("Extracting"), at("Finishing") - at("Installing"), total, peak_kib());
  }

 private:
  double at(std::string_view phase) const {
    for (const auto& [name, time] : marks_) {
      if (name == phase) return std::chrono::duration<double>(time - start_).count();
    }
    return 0.0;
  }

  Clock::time_point start_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// One child install as the parent reads it back.
struct HubRun {
  double connect = 0, download = 0, extract = 0, place = 0, total = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs this executable again with `args` (the first one names the child's part) and reads its line.
inline HubRun run_child(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>("bench-child")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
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
           std::sscanf(text, "%lf %lf %lf %lf %lf %ld", &run.connect, &run.download, &run.extract, &run.place,
                       &run.total, &run.peak_kib) == 6;
  return run;
}

// The median of one field over several runs.
template <typename Run, typename Field>
double median_of(const std::vector<Run>& runs, Field field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(field(run));
  return median(values);
}

inline long largest_peak(const std::vector<HubRun>& runs) {
  long peak = 0;
  for (const HubRun& run : runs) peak = std::max(peak, run.peak_kib);
  return peak;
}

// A fresh folder below the system's temporary folder; empty when it cannot be made.
inline fs::path make_bench_root(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The stable catalog with the one product whose archive `server` serves at its download address, in
// writes of `chunk_size` bytes.
inline void serve_stable_release(hub::test::HttpsServer& server, const std::string& archive,
                                 const std::string& sha256, std::size_t chunk_size) {
  const std::string url = server.url("/downloads/hub/GRANVEK-win.zip");
  const hub::json::Value entry = {
      {"slug", "GRANVEK"},
      {"name", "GRANVEK"},
      {"blurb", "bench"},
      {"version", "1.0.0"},
      {"downloads", {{"win", url}}},
      {"artifacts", {{"win", {{"sha256", sha256}, {"size_bytes", archive.size()}}}}}};
  const std::string catalog = hub::json::Value{{"plugins", {entry}}}.dump();
  server.serve("/hub/catalog.json", hub::test::Reply::with_body(catalog));
  hub::test::Reply reply = hub::test::Reply::with_body(archive);
  reply.chunk_size = chunk_size;
  server.serve("/downloads/hub/GRANVEK-win.zip", std::move(reply));
}

}  // namespace hub::bench
