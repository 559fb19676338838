#include "platform/os/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os/child_process.h"
#include "platform/os/executable.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"
#include "platform/os/known_folders.h"

extern char** environ;  // NOLINT: the process environment, handed to the helper unchanged

namespace hub::os {
namespace {

Elevator& real_elevator() {
  static Elevator instance;
  return instance;
}

Elevator* current_elevator = nullptr;

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

HelperProcess::~HelperProcess() { release(); }

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      elevated_(other.elevated_) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    elevated_ = other.elevated_;
  }
  return *this;
}

std::optional<int> HelperProcess::poll_exit() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    status_ = decode_status(status);
  } else if (reaped < 0) {
    // Someone else reaped it (or it was never ours): it has ended all the same.
    status_ = -1;
  }
  return status_;
}

void HelperProcess::release() {
  const pid_t pid = std::exchange(pid_, -1);
  const bool ended = std::exchange(status_, std::nullopt).has_value();
  if (pid <= 0 || ended) return;
  // NOTE: the helper ends on its own once its connection is gone; waiting for it here would block the
  // worker, and a zombie would stay until the Hub exits, so a small thread waits instead.
  reap_when_ended(pid);
}

bool Elevator::can_write(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder;
  while (true) {
    struct stat info {};
    if (::lstat(probe.c_str(), &info) == 0) {
      return ::faccessat(AT_FDCWD, probe.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    if (!probe.has_parent_path() || probe.parent_path() == probe) return false;
    probe = probe.parent_path();
  }
}

Result<HelperProcess> Elevator::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(std::string("Cannot start the installer: no program"));
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv.front().c_str(), nullptr, nullptr, pointers.data(), environ);
  if (error != 0) return fail("Cannot start " + argv.front() + ": " + io_error_text(error));
  return HelperProcess(pid);
}

Elevator& elevator() { return current_elevator ? *current_elevator : real_elevator(); }

ScopedElevator::ScopedElevator(Elevator& replacement) : previous_(current_elevator) {
  current_elevator = &replacement;
}

ScopedElevator::~ScopedElevator() { current_elevator = previous_; }

std::vector<std::string> helper_command(const std::filesystem::path& executable, std::uint16_t port,
                                        std::string_view nonce, bool elevated,
                                        const std::optional<std::filesystem::path>& wine_prefix,
                                        const std::filesystem::path& temp_folder) {
  std::vector<std::string> argv;
  if (elevated) {
    argv.emplace_back(pkexec_program);
    argv.emplace_back(env_program);
    if (wine_prefix) argv.push_back("WINEPREFIX=" + wine_prefix->string());
    argv.push_back("TMPDIR=" + temp_folder.string());
  }
  argv.push_back(executable.string());
  argv.emplace_back(helper_switch);
  argv.push_back(std::to_string(port));
  argv.emplace_back(nonce);
  return argv;
}

Result<HelperProcess> launch_helper(const std::vector<std::filesystem::path>& target_folders,
                                    std::uint16_t port, std::string_view nonce) {
  auto executable = running_executable();
  if (!executable) return executable.failure();
  Elevator& machine = elevator();
  // One folder the user cannot change is enough: the helper must then have the rights for all of them.
  const bool elevated =
      std::any_of(target_folders.begin(), target_folders.end(),
                  [&machine](const std::filesystem::path& folder) { return !machine.can_write(folder); });
  auto spawned = machine.spawn(helper_command(*executable, port, nonce, elevated, wine_prefix(), temp_dir()));
  if (spawned) spawned->set_elevated(elevated);
  return spawned;
}

Result<std::string> secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot read the system's random source: " + io_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace hub::os
