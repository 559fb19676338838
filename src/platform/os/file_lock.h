// An exclusive lock on one file, held by this process: the application-data folder's claim that
// one Hub alone writes its files. The lock is the kernel's (flock on the open file), so it ends with
// the process however the process ends; started children never inherit it. Threads: one owner.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "platform/os/unique_fd.h"

namespace hub::os {

// Held while it lives: destroying it (or the process ending) releases the lock.
class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Another open of the file holds the lock (another process, or another FileLock of this one).
struct LockHeldElsewhere {};

// Why the lock could not be taken: the display text of the failed call.
struct LockFailed {
  std::string reason;
};

using LockOutcome = std::variant<FileLock, LockHeldElsewhere, LockFailed>;

// Creates `path` (mode 0600, never through a link) when missing and takes the exclusive lock
// without waiting. The file's content is never read or written.
LockOutcome try_lock_file(const std::filesystem::path& path);

}  // namespace hub::os
