// Shared fixtures of the elevated installer's whole-program tests: the real `ostrevan-hub` executable as
// the helper child, a launch seam that records every start (and can stand in for pkexec), small bundle
// trees, and bounded waits for a helper to end. Test code only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elevated/batch_client.h"
#include "platform/net/listener.h"
#include "platform/os/dir_fd.h"
#include "platform/os/elevation.h"
#include "platform/os/executable.h"
#include "platform/os/unique_fd.h"
#include "support/silent_flood.h"

namespace hub::test {

// The executable of this build tree, which is also the helper.
inline std::filesystem::path hub_executable() { return HUB_EXECUTABLE; }

// Protocol waits for tests: long enough for a sanitizer build, short enough to end a hung test.
inline elevated::BatchClientConfig test_batch_config() {
  elevated::BatchClientConfig config;
  config.timeouts.hub_hello = std::chrono::milliseconds(2'000);
  config.timeouts.hub_reply = std::chrono::milliseconds(30'000);
  config.timeouts.write = std::chrono::milliseconds(10'000);
  config.hello_wait = std::chrono::milliseconds(120'000);  // a loaded machine starts a sanitizer build slowly
  config.accept_poll = std::chrono::milliseconds(10);
  return config;
}

// A connection to the Unix socket at `socket`, as a local program of the same user makes it; closed when
// it cannot be made.
inline net::Stream connect_to_socket(const std::filesystem::path& socket) {
  auto folder = os::open_folder_from_root(socket.parent_path(), trusted_links());
  if (!folder.ok()) return {};
  auto connected = net::connect_local_at(folder.value, socket.filename().native());
  return connected.ok() ? std::move(connected.value) : net::Stream();
}

// A pipe that stands for a helper's standard input: `bytes` wait in it; with `close`, so does its end.
class InputPipe {
 public:
  explicit InputPipe(const std::string& bytes, bool close = true) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    reading_ = os::UniqueFd(ends[0]);
    writing_ = os::UniqueFd(ends[1]);
    if (!bytes.empty() &&
        ::write(writing_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("short pipe write");
    if (close) writing_.reset();
  }
  int fd() const { return reading_.get(); }

 private:
  os::UniqueFd reading_;
  os::UniqueFd writing_;
};

// What a started helper finds on its standard input `fd`: the nonce line, without its line feed.
inline std::string nonce_from_input(int fd) {
  auto line = os::read_input_line(fd, 65, std::chrono::seconds(20));
  return line.ok() ? line.value : std::string();
}

// The launch seam of the tests. Records every argument vector and helper pid. `writable` answers the
// rights question; a pkexec start is carried out by `pkexec` (default: approval granted, i.e. the
// command after "pkexec" runs in pkexec's place, as the same process, with the standard input it was
// given, as pkexec runs it). The user it runs as is the test's own, which stands in for root.
// NOTE: `writable`, `unwritable`, `pkexec` and `rewrite` are set by the test thread before a batch starts.
class RecordingElevator final : public os::Elevator {
 public:
  enum class Pkexec { approve, dismiss, not_authorized };

  RecordingElevator() : guard_exe_(hub_executable()), guard_(*this) {}

  bool can_write(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    asked_folders_.push_back(folder);
    return writable && std::find(unwritable.begin(), unwritable.end(), folder) == unwritable.end();
  }
  Result<os::HelperProcess> spawn(const std::vector<std::string>& argv, int standard_input) override {
    // The nonce the Hub handed over, noted, and the same line passed on to the child.
    std::optional<InputPipe> passed;
    if (standard_input >= 0) {
      const std::string nonce = nonce_from_input(standard_input);
      {
        std::lock_guard lock(mutex_);
        nonces_.push_back(nonce);
      }
      passed.emplace(nonce + "\n");
      standard_input = passed->fd();
    }
    std::vector<std::string> run = argv;
    if (rewrite) run = rewrite(run);
    if (!run.empty() && run.front() == os::pkexec_program) {
      switch (pkexec) {
        case Pkexec::approve:
          run.erase(run.begin());
          break;
        case Pkexec::dismiss:
          run = {"/bin/sh", "-c", "exit 126"};
          break;
        case Pkexec::not_authorized:
          run = {"/bin/sh", "-c", "exit 127"};
          break;
      }
    }
    auto started = os::Elevator::spawn(run, standard_input);
    std::lock_guard lock(mutex_);
    launches_.push_back(argv);
    if (started) pids_.push_back(started->pid());
    return started;
  }

  std::uint32_t elevated_user() override { return ::geteuid(); }

  std::vector<std::vector<std::string>> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  std::vector<pid_t> pids() const {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  // The nonce line of each start, as the Hub handed it to the helper's standard input.
  std::vector<std::string> nonces() const {
    std::lock_guard lock(mutex_);
    return nonces_;
  }
  std::vector<std::filesystem::path> asked_folders() const {
    std::lock_guard lock(mutex_);
    return asked_folders_;
  }

  bool writable = true;
  // Folders that the user cannot change even when `writable` is true.
  std::vector<std::filesystem::path> unwritable;
  Pkexec pkexec = Pkexec::approve;
  // Changes the command before it runs (for instance to hand the helper another nonce).
  std::function<std::vector<std::string>(std::vector<std::string>)> rewrite;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> launches_;
  std::vector<pid_t> pids_;
  std::vector<std::string> nonces_;
  std::vector<std::filesystem::path> asked_folders_;
  os::ScopedRunningExecutable guard_exe_;
  os::ScopedElevator guard_;
};

// Writes a bundle tree: relative path -> contents.
inline void write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(root);
  for (const auto& [relative, contents] : files) {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }
}

// A small bundle of `name` ("GRANVEK") whose files all carry `version`.
inline std::map<std::string, std::string> bundle_files(const std::string& name, const std::string& version) {
  return {{"Contents/x86_64-win/" + name + ".vst3", "MZ " + name + " " + version},
          {"Contents/Resources/moduleinfo.json", "{\"version\":\"" + version + "\"}"}};
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entries of `folder` whose names start with a dot: staging and backup siblings.
inline std::vector<std::string> dot_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// Waits (at most 30 s) until the helper has ended; its exit status, or none when it is still running.
inline std::optional<int> wait_for_exit(os::HelperProcess& process) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = process.poll_exit()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The state letter of a process or thread in its /proc `stat` file ('R', 'S', 'T', 'Z', ...); none when it
// cannot be read (the process is gone).
inline std::optional<char> process_state(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Kills a process and waits (at most 10 s) until it has ended (it may stay a zombie until reaped).
inline void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const auto state = process_state("/proc/" + std::to_string(pid) + "/stat");
    if (!state || *state == 'Z' || *state == 'X') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stops a process with SIGSTOP and waits (at most 10 s) until every thread of it has stopped; false when
// that did not happen (SIGCONT lets it go on).
inline bool stop_and_wait(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    bool stopped = true;
    std::error_code error;
    for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end;
         task.increment(error))
      stopped = stopped && process_state(task->path() / "stat") == 'T';
    if (stopped && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace hub::test
