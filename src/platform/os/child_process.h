// An owned child process: ended with SIGKILL and reaped when the owner lets it go, so that no caller
// ever waits on a child that will not end by itself. Any thread; one owner at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/base/result.h"

namespace hub::os {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { end(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  // Starts `argv[0]` (looked up on PATH) with the given arguments, standard streams inherited.
  // Fails with "Cannot start {program}: {system text}".
  static Result<ChildProcess> start(const std::vector<std::string>& argv);

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Sends SIGKILL and waits for the child to be reaped (an interrupted wait is resumed; a child that
  // is already gone or reaped is no error). Nothing happens when no child is held.
  void end();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

}  // namespace hub::os
