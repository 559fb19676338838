// An exclusive lock on one file, held by this process: the application-data folder's claim that
// one Hub alone writes its files. The lock is the kernel's (flock on the open file), so it ends with
// the process however the process ends; started children never inherit it. Threads: one owner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "platform/os/file_ops.h"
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

// The lock file opened for writing, or the errno of the open that failed.
struct WritableOpen {
  UniqueFd fd;
  int error = 0;
};

// How the lock file is opened for writing. A seam for tests: root opens a read-only file for writing
// all the same, so they hand in an open that fails the way a user's would.
using OpenForWriting = std::function<WritableOpen(const std::filesystem::path& path)>;

// The real open: read and write, created with mode 0600 when missing, close-on-exec, never through a
// link (ELOOP).
WritableOpen open_lock_file_for_writing(const std::filesystem::path& path);

// Takes the exclusive lock on `path` without waiting. The file is opened for writing and created when
// missing; when it exists but may not be written (EACCES: a file only its owner may read; EROFS: a
// read-only mount), it is opened read-only instead, also close-on-exec and never through a link, since
// flock needs no write access. A missing file that cannot be created fails with the write open's
// reason. The file's content is never read or written.
LockOutcome try_lock_file(const std::filesystem::path& path,
                          const OpenForWriting& open_for_writing = open_lock_file_for_writing);

// Takes the exclusive lock on the open descriptor `fd` (a file or a folder, taken over) without
// waiting: a folder that a running process holds this way is its own, and whoever else finds it locked
// leaves it alone.
LockOutcome try_lock_descriptor(UniqueFd fd);

// Takes the exclusive lock on the open folder `folder` through a new open of it (openat "."), so that
// `folder` stays usable and the lock ends with the FileLock alone. While another open holds it, tries
// again after short and growing pauses until `wait` has passed: LockHeldElsewhere then. This is how one
// transaction at a time owns a plugin folder's hidden copies, whichever process or user runs it.
LockOutcome lock_folder(const File& folder, std::chrono::milliseconds wait);

}  // namespace hub::os
