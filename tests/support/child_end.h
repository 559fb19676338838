// How a child process of a test ended, in words, for the errors the test support throws. Test code only.
#pragma once

#include <string.h>
#include <sys/wait.h>

#include <string>

namespace hub::test {

// "exit code 2", "killed by signal 9 (Killed)", from a status that waitpid gave.
inline std::string child_end_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit code " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = ::strsignal(signal);
    return "killed by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(wait_status);
}

}  // namespace hub::test
