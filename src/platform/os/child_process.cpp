#include "platform/os/child_process.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "platform/os/io_error.h"

extern char** environ;

namespace hub::os {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("Cannot start a program without a name");
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  if (error != 0) return fail("Cannot start " + argv[0] + ": " + io_error_text(error));
  return ChildProcess(pid);
}

void ChildProcess::end() {
  const int pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  // ESRCH (already gone) is fine: the wait below still reaps a zombie.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Any other failure (ECHILD: reaped elsewhere) leaves nothing to release.
}

void reap_when_ended(int pid) noexcept {
  try {
    std::thread([pid] {
      pthread_setname_np(pthread_self(), "hub-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread could be started (no memory, or the thread limit): the zombie is harmless.
  }
}

}  // namespace hub::os
