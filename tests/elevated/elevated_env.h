// Shared fixtures of the elevated installer's whole-program tests: the real `ostrevan-hub` executable as
// the helper child, a launch seam that records every start (and stands in for pkexec), small bundle
// trees, and bounded waits for a helper to end. Test code only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "elevated/batch_client.h"
#include "platform/net/listener.h"
#include "platform/os/dir_fd.h"
#include "platform/os/elevation.h"
#include "platform/os/executable.h"
#include "platform/os/unique_fd.h"
#include "support/prefix_owner.h"
#include "support/silent_flood.h"

extern char** environ;  // NOLINT: a pkexec start gets this process's environment, less what pkexec clears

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
    // Nobody reads yet: the pipe must hold all of it.
    if (bytes.size() > static_cast<std::size_t>(::fcntl(writing_.get(), F_GETPIPE_SZ)) &&
        ::fcntl(writing_.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size())) < 0)
      throw std::runtime_error("no pipe that large");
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

// Everything a started helper finds on its standard input `fd` until its end (at most 20 s), as the
// bytes it holds: the nonce line and the lines after it.
inline std::string input_of(int fd) {
  std::string text;
  while (true) {
    auto line = os::read_input_line(fd, 1 << 20, std::chrono::seconds(20));
    if (!line.ok()) return text + line.value;
    text += line.value + "\n";
  }
}

// The nonce line that a started helper finds on its standard input `fd`, without its line feed; what
// follows it is read and dropped.
inline std::string nonce_from_input(int fd) {
  const std::string input = input_of(fd);
  return input.substr(0, input.find('\n'));
}

// The variables that pkexec clears and the helper could otherwise lean on: the Hub's must reach it
// through its standard input, and PKEXEC_UID is pkexec's own.
inline const std::vector<std::string>& cleared_by_pkexec() {
  static const std::vector<std::string> names{"WINEPREFIX", "TMPDIR", "HOME", "XDG_RUNTIME_DIR",
                                              "PKEXEC_UID"};
  return names;
}

// Starts `argv` (argv[0] looked up in PATH) as pkexec runs the program it was asked for: `input` as its
// standard input, and this process's environment without cleared_by_pkexec() and with PKEXEC_UID naming
// `user`. "cannot start <program>" when the system refuses.
inline Result<os::HelperProcess> spawn_as_pkexec_would(const std::vector<std::string>& argv, int input,
                                                       std::uint32_t user) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const auto& cleared = cleared_by_pkexec();
    if (std::find(cleared.begin(), cleared.end(), name) == cleared.end()) environment.emplace_back(text);
  }
  environment.push_back("PKEXEC_UID=" + std::to_string(user));
  const auto pointers = [](std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> words = argv;
  auto arguments = pointers(words);
  auto variables = pointers(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (input >= 0) ::posix_spawn_file_actions_adddup2(&actions, input, 0);
  pid_t pid = -1;
  const int error =
      ::posix_spawnp(&pid, words.front().c_str(), &actions, nullptr, arguments.data(), variables.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("cannot start " + argv.front());
  os::HelperProcess process(pid);
  process.set_user(::geteuid());
  return process;
}

// The descriptor of this process's listening Unix socket whose bound name leads to the file at `socket`,
// or -1 when there is none.
inline int listener_at(const std::filesystem::path& socket) {
  struct stat wanted {};
  if (::stat(socket.c_str(), &wanted) != 0) return -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= sizeof(sa_family_t) || address.sun_path[0] == '\0')
      continue;
    const std::string bound(address.sun_path, strnlen(address.sun_path, length - sizeof(sa_family_t)));
    struct stat found {};
    if (::stat(bound.c_str(), &found) == 0 && found.st_dev == wanted.st_dev && found.st_ino == wanted.st_ino)
      return fd;
  }
  return -1;
}

// The launch seam of the tests. Records every argument vector, helper pid and standard input. `writable`
// answers the rights question; a pkexec start is carried out by `pkexec` (default: approval granted, i.e.
// the command after "pkexec" runs in pkexec's place, as the same process, with the standard input it was
// given, in the environment pkexec gives it: spawn_as_pkexec_would, PKEXEC_UID naming `pkexec_uid`). As
// a polkit rule would name it, the program after "pkexec" must be the Hub's executable
// (os::running_executable()) with the helper switch and the socket; any other command fails the test and
// is not run. The user it runs as is the test's own, which stands in for root. While this process acts
// for another user (ActingFor), the Hub's listener is first made to name that user to the helper
// (listen_as), as that user's Hub would.
// NOTE: `writable`, `unwritable`, `pkexec`, `pkexec_uid` and `rewrite` are set by the test thread before a
// batch starts.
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
    // What the Hub handed over, noted, and the same bytes passed on to the child.
    std::optional<InputPipe> passed;
    if (standard_input >= 0) {
      const std::string input = input_of(standard_input);
      {
        std::lock_guard lock(mutex_);
        inputs_.push_back(input);
      }
      passed.emplace(input);
      standard_input = passed->fd();
    }
    // A Hub that acts for another user (ActingFor) runs as that user: its listener names that user to
    // the helper, as the listener of that user's Hub would.
    if (argv.size() >= 2 && os::invoking_user() != ::geteuid()) {
      const int listening = listener_at(argv.back());
      if (listening < 0) {
        ADD_FAILURE() << "no listener of this process at " << argv.back();
      } else {
        listen_as(listening, os::invoking_user());
      }
    }
    const bool through_pkexec = !argv.empty() && argv.front() == os::pkexec_program;
    if (through_pkexec) {
      const auto executable = os::running_executable();
      const bool the_hub = argv.size() == 4 && executable.ok() && argv[1] == executable->string() &&
                           argv[2] == os::helper_switch;
      if (!the_hub) {
        std::string command;
        for (const std::string& word : argv) command += " " + word;
        ADD_FAILURE() << "pkexec was asked to run another program than the Hub's helper:" << command;
        std::lock_guard lock(mutex_);
        launches_.push_back(argv);
        return fail("pkexec: not the Hub's helper");
      }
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
    auto started = through_pkexec
                       ? spawn_as_pkexec_would(run, standard_input, pkexec_uid.value_or(os::invoking_user()))
                       : os::Elevator::spawn(run, standard_input);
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
    std::vector<std::string> out;
    for (const std::string& input : inputs_) out.push_back(input.substr(0, input.find('\n')));
    return out;
  }
  // The whole standard input of each start, as the Hub handed it to the helper.
  std::vector<std::string> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  std::vector<std::filesystem::path> asked_folders() const {
    std::lock_guard lock(mutex_);
    return asked_folders_;
  }

  bool writable = true;
  // Folders that the user cannot change even when `writable` is true.
  std::vector<std::filesystem::path> unwritable;
  Pkexec pkexec = Pkexec::approve;
  // The user pkexec names to the helper (PKEXEC_UID); none: the one this process acts for, as pkexec names
  // the user who asked.
  std::optional<std::uint32_t> pkexec_uid;
  // Changes the command before it runs (for instance to hand the helper another nonce).
  std::function<std::vector<std::string>(std::vector<std::string>)> rewrite;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> launches_;
  std::vector<pid_t> pids_;
  std::vector<std::string> inputs_;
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
