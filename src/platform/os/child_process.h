// An owned child process: ended with SIGKILL and reaped when the owner lets it go, so that no caller
// ever waits on a child that will not end by itself; and the reaping of a child that is let go to end by
// itself. Any thread; one owner at a time.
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

// Hands the child `pid` to a detached thread that waits for it to end, so that it leaves no zombie; the
// child is never signalled. When no thread can be started it stays a zombie until the Hub exits, which
// harms nothing. Never throws; any thread.
void reap_when_ended(int pid) noexcept;

}  // namespace hub::os
