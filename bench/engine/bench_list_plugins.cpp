// The library listing: `list_plugins` over a catalog of 157,575 rows (about 9.1 MB, within the
// catalog's 10 MiB cap) and over a library of 200 rows with a few copies installed, each served by a
// loopback HTTPS server and answered as the command answers the page (the rows as one JSON text).
// Every measurement runs in a fresh child process, so that its peak resident size is the listing's own;
// prints the time of each and the peak memory of the large one. Compare builds side by side: wall times
// move with the machine's load (printed beside them), the peak much less.
// Usage: bench_list_plugins [rounds, default 3] [large rows, default 157575].
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/store.h"
#include "engine/catalog.h"
#include "platform/json/json.h"
#include "support/https_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t large_rows = 157'575;
constexpr std::size_t large_bytes = 9'100'000;
constexpr std::size_t small_rows = 200;
constexpr int small_calls = 50;  // one small listing is too short to time alone

// A short slug of its own for every row: "P" and the row's number in base 36.
std::string row_slug(std::size_t i) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 36]);
    i /= 36;
  } while (i > 0);
  return "P" + digits;
}

// A catalog of `rows` entries of about `bytes` in all (the blurbs fill it up); every seventh slug is a
// product of the table, so its bundle name is the product's display name.
std::string catalog_of(std::size_t rows, std::size_t bytes) {
  const char* products[] = {"GRANVEK", "PLVQ", "FLWMT", "KRNQ", "BXLM"};
  std::string text = "{\"plugins\":[";
  text.reserve(bytes + 64);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string slug = i % 7 == 0 ? std::string(products[(i / 7) % 5]) : row_slug(i);
    std::string row = "{\"slug\":\"" + slug + "\",\"name\":\"" + slug + "\",\"version\":\"1.0." +
                      std::to_string(i % 10) + "\",\"blurb\":\"";
    // Filled up to where the total should be after this row, so the whole ends near `bytes`.
    const std::size_t end = bytes * (i + 1) / rows;
    const std::size_t fixed = text.size() + row.size() + 3;
    if (end > fixed) row.append(end - fixed, static_cast<char>('a' + i % 26));
    row += "\"}";
    if (i + 1 < rows) row += ',';
    text += row;
  }
  return text + "]}";
}

// The child's side: serves the catalog, lists it `calls` times as the command does and prints the
// seconds per call and the rows of the last answer.
int child_list(const char* home, std::size_t rows, std::size_t bytes, int calls) {
  const fs::path root = home;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("WINEPREFIX", (root / "prefix").c_str(), 1);
  hub::test::HttpsServer server;
  hub::test::Reply reply;
  reply.shared_body = std::make_shared<const std::string>(catalog_of(rows, bytes));
  server.serve("/hub/catalog.json", reply);
  const hub::AppData app(root / "config" / "com.dadezazuz.hub");
  const hub::engine::CatalogOptions options{.origin = server.base_url(), .extra_ca_file = server.ca_file()};

  std::size_t answered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto rows_json = hub::engine::list_plugins_command(app, options);
    auto text = hub::json::dump_compact(*rows_json);
    if (!text || text->empty()) return 1;
    // Counted in the text: a document tree of the answer would weigh on the peak it measures.
    answered = 0;
    for (auto at = text->find("{\"slug\":"); at != std::string::npos; at = text->find("{\"slug\":", at + 1))
      ++answered;
  }
  const double seconds = hub::bench::seconds_since(start) / calls;
  if (answered != rows) {
    const auto catalog = hub::engine::download_catalog(options);
    std::fprintf(stderr, "%zu rows answered: %s\n", answered, catalog ? "" : catalog.error().c_str());
    return 1;
  }
  std::printf("%.6f %zu\n", seconds, answered);
  return 0;
}

struct Run {
  double seconds = 0;
  std::size_t rows = 0;
  long peak_kib = 0;
  bool ok = false;
};

Run run_child(const fs::path& home, std::size_t rows, std::size_t bytes, int calls) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const std::string rows_text = std::to_string(rows);
  const std::string bytes_text = std::to_string(bytes);
  const std::string calls_text = std::to_string(calls);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl("/proc/self/exe", "bench_list_plugins", "--child", home.c_str(), rows_text.c_str(),
            bytes_text.c_str(), calls_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char text[128] = {};
  const ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.ok = n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text, "%lf %zu", &run.seconds, &run.rows) == 2;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// A home whose machine-wide folder holds a few of the products, one of them twice (a warning row), with
// their records, and whose settings name a custom folder that holds one more.
void prepare_home(const fs::path& home) {
  const fs::path system = home / "prefix" / "drive_c" / "Program Files" / "Common Files" / "VST3";
  for (const char* bundle : {"GRANVEK.vst3", "PLVQ.vst3", "FLWMT.vst3"})
    fs::create_directories(system / "Ostrevan" / bundle);
  fs::create_directories(system / "PLVQ.vst3");
  const fs::path data = home / "config" / "com.dadezazuz.hub";
  fs::create_directories(data);
  std::ofstream(data / "installed.json") << R"({"GRANVEK": "1.0.0", "PLVQ": "1.0.3", "KRNQ": "1.0.1"})";
  fs::create_directories(home / "custom" / "KRNQ.vst3");
  std::ofstream(data / "settings.json") << R"({"vst3_dir": ")" << (home / "custom").string() << R"("})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child_list(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                      std::atoi(argv[5]));
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : large_rows;
  if (rounds < 1 || rows < 1) {
    std::fprintf(stderr, "usage: bench_list_plugins [rounds] [large rows]\n");
    return 2;
  }
  const std::size_t bytes = rows == large_rows ? large_bytes : rows * (large_bytes / large_rows);

  std::string pattern = (fs::temp_directory_path() / "hub-bench-list-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  prepare_home(home);

  std::vector<double> large_times;
  std::vector<double> small_times;
  long peak_kib = 0;
  std::size_t large_answer = 0;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    const Run large = run_child(home, rows, bytes, 1);
    const Run small = run_child(home, small_rows, small_rows * (large_bytes / large_rows), small_calls);
    ok = large.ok && small.ok && large.rows == rows && small.rows == small_rows;
    large_times.push_back(large.seconds);
    small_times.push_back(small.seconds);
    peak_kib = std::max(peak_kib, large.peak_kib);
    large_answer = large.rows;
  }
  fs::remove_all(home);
  if (!ok) {
    std::fprintf(stderr, "a listing failed or answered the wrong number of rows\n");
    return 1;
  }
  std::printf("catalog: %zu rows, %.1f MB   load: %s\n", large_answer, static_cast<double>(bytes) / 1e6,
              hub::bench::load_average().c_str());
  std::printf("list_plugins of %zu rows: %.3f s (median of %d)   peak memory: %.1f MiB\n", large_answer,
              hub::bench::median(large_times), rounds, static_cast<double>(peak_kib) / 1024.0);
  std::printf("list_plugins of %zu rows: %.3f ms per call (median of %d rounds of %d calls)\n", small_rows,
              hub::bench::median(small_times) * 1000.0, rounds, small_calls);
  return 0;
}
