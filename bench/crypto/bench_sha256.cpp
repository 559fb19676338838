// bench_sha256 [MiB]: hashes one temp file (512 MiB unless the argument or HUB_BENCH_SHA256_MIB says
// otherwise) with our file SHA-256 and with `openssl dgst -sha256`, checks that both digests agree and
// prints the ratio of throughputs (ours / openssl; the goal is at least 0.95). The file is removed
// at the end, also after a failure. Exit code 1 when a digest disagrees or a step fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"

// Times two ways of hashing one file and compares their digests. main picks the size, lets a
// TempFolder own the data file, has it filled with pseudo-random words and gives each hasher to
// best_of as a callable that returns a hex digest. Our hasher runs in this process, while openssl
// runs as a child whose output comes back through a pipe, so its time includes the process start.
// Failing steps throw, and main turns the exception into exit code 1 once the folder's destructor
// has run.
extern char** environ;

namespace {

constexpr double goal = 0.95;
constexpr int rounds = 3;
constexpr std::size_t mib = 1024 * 1024;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hub-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // path_ is set only after it has succeeded.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temp folder");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would own the same folder, and the first destructor to run would delete it under the
  // other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::size_t size_in_mib(int argc, char** argv) {
  // An argument wins over the variable even when it is empty: an empty argument gives 512 whatever
  // the variable holds.
  const char* text = argc > 1 ? argv[1] : std::getenv("HUB_BENCH_SHA256_MIB");
  if (text == nullptr || *text == '\0') return 512;
  // strtol gives 0 for text that does not start with a number, so "abc" is refused by the same
  // check as 0 or -5.
  const long value = std::strtol(text, nullptr, 10);
  if (value <= 0) throw std::runtime_error("the size must be a positive number of MiB");
  return static_cast<std::size_t>(value);
}

// Incompressible bytes, so that no layer below can shortcut the reads.
void write_file(const std::filesystem::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the data file");
  std::vector<std::uint64_t> block(mib / sizeof(std::uint64_t));
  // The xorshift steps below map zero to zero, so the state must start non-zero. It carries on
  // from block to block, and the fixed start gives the same bytes for the same size on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t written = 0; written < size; written += mib) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // The last block may be cut short: a size of 2.5 MiB gives lengths of 1, 1 and 0.5 MiB.
    const std::size_t length = std::min(mib, size - written);
    const char* bytes = reinterpret_cast<const char*>(block.data());
    // write may take fewer bytes than asked, so the rest of the block is offered again from where
    // it stopped.
    for (std::size_t done = 0; done < length;) {
      const ssize_t got = ::write(fd, bytes + done, length - done);
      if (got < 0) {
        ::close(fd);
        throw std::runtime_error("cannot write the data file");
      }
      done += static_cast<std::size_t>(got);
    }
  }
  ::close(fd);
}

// Runs openssl with an argument vector (no shell) and returns the digest it printed.
std::string openssl_digest(const std::filesystem::path& path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own descriptors close on exec, but the copy that dup2 makes as the child's standard
  // output stays open.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::string file = path.string();
  std::vector<char*> args = {const_cast<char*>("openssl"),
                             const_cast<char*>("dgst"),
                             const_cast<char*>("-sha256"),
                             const_cast<char*>("-r"),
                             file.data(),
                             nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "openssl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Reading goes on until end of file, which comes only because the parent has closed its own
  // write end. Draining the pipe before waitpid also means the child cannot block on a full one.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  ::close(pipe_fds[0]);
  // Checked only now so that both pipe ends are closed on failure too; without a child the read
  // loop ends at once.
  if (spawned != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal counts as a failure as well, and 64 is the length of a SHA-256
  // digest in hex (32 bytes).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() < 64) {
    throw std::runtime_error("openssl dgst failed");
  }
  return output.substr(0, 64);  // "-r" prints "<digest> *<file>"
}

struct Timed {
  double seconds;
  std::string digest;
};

Timed best_of(const std::function<std::string()>& run) {
  // The start value is larger than any real time, so the first round replaces it; the empty digest
  // marks that there is nothing to compare with yet.
  Timed best{1e300, {}};
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string digest = run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!best.digest.empty() && digest != best.digest)
      throw std::runtime_error("a digest changed between rounds");
    best = {std::min(best.seconds, took.count()), std::move(digest)};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t size_mib = size_in_mib(argc, argv);
    // Declared inside the try block, so unwinding removes the folder before the handler below
    // runs.
    const TempFolder folder;
    const auto path = folder.path() / "data.bin";
    write_file(path, size_mib * mib);

    // Alternate the two tools so that both read the same warm page cache.
    Timed ours{1e300, {}};
    Timed theirs{1e300, {}};
    for (int i = 0; i < 2; ++i) {
      const Timed a = best_of([&] {
        auto digest = hub::crypto::sha256_file_hex(path);
        if (!digest) throw std::runtime_error(digest.error());
        return *digest;
      });
      const Timed b = best_of([&] { return openssl_digest(path); });
      if (a.seconds < ours.seconds) ours = a;
      if (b.seconds < theirs.seconds) theirs = b;
    }

    const double mib_total = static_cast<double>(size_mib);
    const double ours_rate = mib_total / ours.seconds;
    const double theirs_rate = mib_total / theirs.seconds;
    // The size cancels out, leaving openssl's seconds over ours: with 512 MiB, 0.25 s for ours and
    // 0.24 s for openssl, the rates are 2048.0 and 2133.3 MiB/s and the ratio is 0.960, which
    // meets the goal. A missed goal is only printed and does not change the exit code.
    const double ratio = ours_rate / theirs_rate;
    std::printf("file: %zu MiB\n", size_mib);
    std::printf("ours:    %9.1f MiB/s  %s\n", ours_rate, ours.digest.c_str());
    std::printf("openssl: %9.1f MiB/s  %s\n", theirs_rate, theirs.digest.c_str());
    if (ours.digest != theirs.digest) {
      std::printf("digests differ\n");
      return 1;
    }
    std::printf("ratio (ours / openssl): %.3f, goal at least %.2f: %s\n", ratio, goal,
                ratio >= goal ? "met" : "not met");
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_sha256: %s\n", failure.what());
    return 1;
  }
}
