// Extraction of a realistic plugin bundle archive (one large executable, a few large resources, thousands
// of small presets; deflate) with our reader, from memory to disk, against `unzip -q` on the same archive
// in the same run. Prints the speed ratio (goal: ours at least 1.2 times faster) and the peak memory of
// our extraction (goal: at most the archive's size plus 64 MiB), with the threads and cores used.
// Usage: bench_zip_extract [archive MiB, default 150]; HUB_BENCH_ZIP_MIB does the same.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zip/zip.h"
#include "zip_writer/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sample data of an instrument's resources: a noisy waveform in 16-bit samples, which deflates poorly.
std::string sample_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  double phase = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    phase += 0.031 + 0.0001 * static_cast<double>(seed % 7);
    const auto v = static_cast<std::int16_t>(9000 * std::sin(phase) + static_cast<double>(state % 512) - 256);
    out[i] = static_cast<char>(v & 0xff);
    out[i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

std::string preset_bytes(std::size_t index) {
  std::string out = "<?xml version=\"1.0\"?>\n<preset name=\"Preset " + std::to_string(index) + "\">\n";
  std::uint64_t state = index * 2654435761u + 1;
  const std::size_t params = 20 + index % 120;
  for (std::size_t p = 0; p < params; ++p) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out += "  <param id=\"" + std::to_string(p) + "\" value=\"" +
           std::to_string((state >> 33) % 100000 / 100000.0) + "\"/>\n";
  }
  return out + "</preset>\n";
}

struct Built {
  std::string archive;
  std::uint64_t uncompressed = 0;
  std::size_t entries = 0;
};

// Builds the bundle; the entries are compressed in parallel, which only makes the set-up quicker.
Built build_bundle(double target_mib) {
  struct Item {
    std::string name;
    std::string data;
    std::string payload;
  };
  // Proportions tuned so that the archive comes out near the target size.
  const double scale = target_mib / 141.0;
  std::vector<Item> items;
  items.push_back({"Demo.vst3/Contents/x86_64-win/Demo.vst3",
                   hub::test::binary_like_bytes(static_cast<std::size_t>(scale * (90u << 20)), 1),
                   {}});
  for (int r = 0; r < 4; ++r) {
    items.push_back({"Demo.vst3/Contents/Resources/Samples/bank" + std::to_string(r) + ".wav",
                     sample_bytes(static_cast<std::size_t>(scale * (24u << 20)), r + 2),
                     {}});
  }
  const auto presets = static_cast<std::size_t>(std::max(50.0, scale * 4000));
  for (std::size_t p = 0; p < presets; ++p) {
    items.push_back({"Demo.vst3/Contents/Resources/Presets/" + std::to_string(p / 100) + "/Preset " +
                         std::to_string(p) + ".vstpreset",
                     preset_bytes(p),
                     {}});
  }
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < items.size(); i = next++) {
          items[i].payload = hub::test::zip_compress(hub::zip::kDeflate, items[i].data, 6);
        }
      });
    }
  }
  Built built;
  hub::test::ZipWriter writer;
  for (Item& item : items) {
    hub::test::ZipEntry e;
    e.name = item.name;
    e.crc = hub::test::zip_crc32(item.data);
    e.central_size = e.local_size = item.data.size();
    e.payload = std::move(item.payload);
    e.unix_mode = 0100644;
    built.uncompressed += item.data.size();
    item.data = {};
    writer.add(std::move(e));
  }
  built.entries = items.size();
  built.archive = writer.finish();
  return built;
}

// Read in one piece into a buffer of the exact size, as the Hub holds a download: no growth copies that
// would count against the extraction's peak.
std::string read_all(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct OursResult {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// The child's side: loads the archive into memory (as the Hub holds a download), extracts it and writes
// the elapsed seconds to stdout. A fresh process, so that its peak resident size is the extraction's own.
int child_extract(const char* archive, const char* destination) {
  const std::string bytes = read_all(archive);
  fs::create_directories(destination);
  const auto start = Clock::now();
  auto opened = hub::zip::Archive::open(bytes);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  auto done = opened->extract_all(destination);
  if (!done) {
    std::fprintf(stderr, "extraction failed: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

OursResult run_ours(const fs::path& archive, const fs::path& destination) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl("/proc/self/exe", "bench_zip_extract", "--child-extract", archive.c_str(), destination.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char text[64] = {};
  const ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const bool ok = n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok ? std::atof(text) : 0, usage.ru_maxrss, ok};
}

double run_unzip(const fs::path& archive, const fs::path& destination) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", destination.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-extract") return child_extract(argv[2], argv[3]);
  double target_mib = 150;
  if (const char* env = std::getenv("HUB_BENCH_ZIP_MIB")) target_mib = std::atof(env);
  if (argc > 1) target_mib = std::atof(argv[1]);
  if (!(target_mib > 0)) {
    std::fprintf(stderr, "usage: bench_zip_extract [archive MiB]\n");
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "hub-bench-zip-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path archive_path = work / "bundle.zip";
  std::uint64_t archive_size = 0;
  std::uint64_t uncompressed = 0;
  std::size_t entries = 0;
  {
    Built built = build_bundle(target_mib);
    std::ofstream(archive_path, std::ios::binary)
        .write(built.archive.data(), static_cast<std::streamsize>(built.archive.size()));
    archive_size = built.archive.size();
    uncompressed = built.uncompressed;
    entries = built.entries;
  }

  double best_ours = 1e9, best_unzip = 1e9;
  long peak_kib = 0;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    const OursResult ours = run_ours(archive_path, work / "ours");
    ok = ours.ok;
    best_ours = std::min(best_ours, ours.seconds);
    peak_kib = std::max(peak_kib, ours.peak_kib);
    fs::remove_all(work / "ours");
    const double unzip = run_unzip(archive_path, work / "unzip");
    if (unzip < 0) {
      std::fprintf(stderr, "unzip failed\n");
      ok = false;
    }
    best_unzip = std::min(best_unzip, unzip);
    fs::remove_all(work / "unzip");
  }
  fs::remove_all(work);
  if (!ok) return 1;

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(cores, 8u);  // what ExtractOptions{} picks
  const double mib = 1024.0 * 1024.0;
  const double ratio = best_unzip / best_ours;
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  const double budget_mib = static_cast<double>(archive_size) / mib + 64;
  std::printf("archive: %.1f MiB deflate, %zu entries, %.1f MiB extracted\n",
              static_cast<double>(archive_size) / mib, entries, static_cast<double>(uncompressed) / mib);
  std::printf("ours (from memory): %.3f s   unzip -q: %.3f s   ratio: %.2fx (goal >= 1.20) %s\n", best_ours,
              best_unzip, ratio, ratio >= 1.2 ? "met" : "MISSED");
  std::printf("peak memory of our extraction: %.1f MiB (goal <= %.1f MiB: archive + 64 MiB) %s\n", peak_mib,
              budget_mib, peak_mib <= budget_mib ? "met" : "MISSED");
  std::printf("threads: %u   cores: %u\n", threads, cores);
  return 0;
}
