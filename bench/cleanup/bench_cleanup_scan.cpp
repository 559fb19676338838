// The cleanup scan (approved_cleanup_folders, then scan_plugin_copies) of about 1 GiB in 200 bundles, each
// with a few large files and many small ones, against one `sha256sum` run over the same files, with a warm
// page cache, in the same run: rounds alternate between the two and the medians are compared. Checks that
// every copy has a fingerprint and that the planted identical pair matches, and prints both throughputs,
// the file count, the scan's threads and the ratio of throughputs (goal: the scan at least 0.9 times
// sha256sum's throughput).
// Usage: bench_cleanup_scan [total MiB, default 1024] [rounds, default 5].
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cleanup/scan.h"
#include "core/store.h"
#include "engine/products.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hub::bench::seconds_since;

constexpr std::size_t bundle_count = 200;
constexpr std::size_t large_files = 3;
constexpr std::size_t small_files = 40;

// Names that the scan takes for copies of the maker's plugins: each display name in every mix of ASCII
// letter case (the scan matches names without case), the first `count` of them.
std::vector<std::string> bundle_names(std::size_t count) {
  std::vector<std::string> names;
  for (const hub::engine::Product& product : hub::engine::products) {
    const std::string base(product.display_name);
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (std::isalpha(static_cast<unsigned char>(base[i])) != 0) letters.push_back(i);
    }
    const std::size_t variants = std::size_t{1} << std::min<std::size_t>(letters.size(), 16);
    for (std::size_t mask = 0; mask < variants && names.size() < count; ++mask) {
      std::string name = base;
      for (std::size_t bit = 0; bit < letters.size() && bit < 16; ++bit) {
        char& c = name[letters[bit]];
        c = static_cast<char>((mask >> bit) & 1 ? std::toupper(static_cast<unsigned char>(c))
                                                : std::tolower(static_cast<unsigned char>(c)));
      }
      names.push_back(name + ".vst3");
    }
  }
  return names;
}

// `size` bytes of a cheap pseudo-random stream (xorshift), different for each seed.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(state >> (8 * k));
  }
  return bytes;
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes one bundle of about `bytes` bytes; the bundles with equal seeds are identical. Adds the files'
// paths relative to `folder` to `files`.
void write_bundle(const fs::path& folder, const std::string& name, std::uint64_t seed, std::uint64_t bytes,
                  std::vector<std::string>& files) {
  const auto add = [&](const std::string& relative, const std::string& data) {
    write_file(folder / name / relative, data);
    files.push_back(name + "/" + relative);
  };
  std::uint64_t small_bytes = 0;
  for (std::size_t i = 0; i < small_files; ++i) {
    const std::size_t size = 512 + (seed * 131 + i * 977) % 7000;
    small_bytes += size;
    add("Contents/Resources/Presets/p" + std::to_string(i) + ".vstpreset", noise(size, seed * 1000 + i));
  }
  const std::uint64_t large = (bytes > small_bytes ? bytes - small_bytes : 0) / large_files;
  // The executable keeps one name, so that the planted pair holds the same tree under two bundle names.
  add("Contents/x86_64-win/GRANVEK.vst3", noise(large, seed * 1000 + 900));
  for (std::size_t i = 1; i < large_files; ++i)
    add("Contents/Resources/bank" + std::to_string(i) + ".bin", noise(large, seed * 1000 + 900 + i));
}

// One `sha256sum` over every file, run in `folder`; its seconds, or a negative value when it failed.
double run_sha256sum(const fs::path& folder, const std::vector<std::string>& files) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    args.push_back(const_cast<char*>("sha256sum"));
    for (const std::string& file : files) args.push_back(const_cast<char*>(file.c_str()));
    args.push_back(nullptr);
    if (::chdir(folder.c_str()) != 0 || std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(start);
}

struct ScanRun {
  double seconds = -1;
  std::size_t copies = 0;
  bool all_fingerprinted = false;
  bool pair_matches = false;
};

ScanRun run_scan(const hub::AppData& app, const std::string& first, const std::string& second) {
  ScanRun run;
  const auto start = Clock::now();
  const auto result = hub::cleanup::scan_plugin_copies(hub::cleanup::approved_cleanup_folders(app));
  run.seconds = seconds_since(start);
  run.copies = result.entries.size();
  run.all_fingerprinted = std::all_of(result.entries.begin(), result.entries.end(),
                                      [](const auto& entry) { return entry.fingerprint.has_value(); });
  std::optional<std::string> a;
  std::optional<std::string> b;
  for (const auto& entry : result.entries) {
    if (entry.path.ends_with("/" + first)) a = entry.fingerprint;
    if (entry.path.ends_with("/" + second)) b = entry.fingerprint;
  }
  run.pair_matches = a && b && *a == *b;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const double total_mib = argc > 1 ? std::atof(argv[1]) : 1024.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!(total_mib > 0)) {
    std::fprintf(stderr, "usage: bench_cleanup_scan [total MiB] [rounds]\n");
    return 2;
  }
  const hub::test::TempDir machine;
  ::setenv("WINEPREFIX", (machine / "wine").c_str(), 1);
  ::setenv("LOCALAPPDATA", (machine / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (machine / "config").c_str(), 1);
  const fs::path folder = machine / "plugins";
  fs::create_directories(folder);
  const hub::AppData app(machine / "app");
  if (!hub::save_settings(app, {{"vst3_dir", folder.string()}})) {
    std::fprintf(stderr, "could not save the settings\n");
    return 1;
  }

  const std::vector<std::string> names = bundle_names(bundle_count);
  if (names.size() < bundle_count) {
    std::fprintf(stderr, "only %zu bundle names\n", names.size());
    return 1;
  }
  const auto bundle_bytes = static_cast<std::uint64_t>(total_mib * 1024 * 1024 / bundle_count);
  std::vector<std::string> files;
  // The first two bundles are the planted identical pair (same seed); every other bundle differs.
  for (std::size_t i = 0; i < bundle_count; ++i)
    write_bundle(folder, names[i], i == 1 ? 0 : i, bundle_bytes, files);
  std::uint64_t bytes = 0;
  for (const std::string& file : files) bytes += fs::file_size(folder / file);

  // Warm the page cache with one run of each, then alternate.
  const ScanRun warm = run_scan(app, names[0], names[1]);
  if (run_sha256sum(folder, files) < 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  const std::string load_before = hub::bench::load_average();
  std::vector<double> scan_times;
  std::vector<double> tool_times;
  bool checks = warm.copies == bundle_count && warm.all_fingerprinted && warm.pair_matches;
  for (int round = 0; round < rounds && checks; ++round) {
    const bool scan_first = round % 2 == 0;
    double tool = scan_first ? 0 : run_sha256sum(folder, files);
    const ScanRun scan = run_scan(app, names[0], names[1]);
    if (scan_first) tool = run_sha256sum(folder, files);
    checks = tool > 0 && scan.copies == bundle_count && scan.all_fingerprinted && scan.pair_matches;
    scan_times.push_back(scan.seconds);
    tool_times.push_back(tool);
  }
  if (!checks) {
    std::fprintf(
        stderr, "check failed: %zu copies of %zu, all fingerprinted: %s, identical pair matches: %s\n",
        warm.copies, bundle_count, warm.all_fingerprinted ? "yes" : "no", warm.pair_matches ? "yes" : "no");
    return 1;
  }
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double scan_seconds = hub::bench::median(scan_times);
  const double tool_seconds = hub::bench::median(tool_times);
  const double scan_rate = mib / scan_seconds;
  const double tool_rate = mib / tool_seconds;
  const double ratio = scan_rate / tool_rate;
  const std::size_t threads =
      hub::cleanup::scan_share(std::max(1U, std::thread::hardware_concurrency()), bundle_count).threads;
  std::printf("data: %.1f MiB in %zu files, %zu bundles, rounds: %d (medians, alternated)\n", mib,
              files.size(), bundle_count, rounds);
  std::printf("checks: every copy has a fingerprint, the identical pair matches\n");
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  std::printf("scan (%zu threads):  %.3f s, %.0f MiB/s\n", threads, scan_seconds, scan_rate);
  std::printf("sha256sum:           %.3f s, %.0f MiB/s\n", tool_seconds, tool_rate);
  std::printf("throughput ratio scan/sha256sum: %.2f (goal >= 0.90) %s\n", ratio,
              ratio >= 0.9 ? "met" : "MISSED");
  return 0;
}
