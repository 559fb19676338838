#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::os {

WritableOpen open_lock_file_for_writing(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return WritableOpen{UniqueFd(), errno};
  return WritableOpen{std::move(fd), 0};
}

LockOutcome try_lock_file(const std::filesystem::path& path, const OpenForWriting& open_for_writing) {
  WritableOpen writable = open_for_writing(path);
  UniqueFd fd = std::move(writable.fd);
  if (!fd) {
    if (writable.error != EACCES && writable.error != EROFS) return LockFailed{io_error_text(writable.error)};
    auto readable = open_for_reading(path, Links::refuse);
    if (!readable.ok()) {
      // A missing file had to be created, and that is what was refused.
      if (is_not_found(readable.error)) return LockFailed{io_error_text(writable.error)};
      return LockFailed{io_error_text(readable.error)};
    }
    fd = UniqueFd(readable.value.release());
  }
  return try_lock_descriptor(std::move(fd));
}

LockOutcome try_lock_descriptor(UniqueFd fd) {
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return LockHeldElsewhere{};
    return LockFailed{io_error_text(errno)};
  }
  return FileLock(std::move(fd));
}

LockOutcome lock_folder(const File& folder, std::chrono::milliseconds wait) {
  UniqueFd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return LockFailed{io_error_text(errno)};
  // NOTE: the kernel tells no one when a flock is released, so a held folder is asked again; the pauses
  // grow to a tenth of a second, which a transaction of a bundle outlasts many times over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{2};
  for (;;) {
    int locked = 0;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return FileLock(std::move(fd));
    if (errno != EWOULDBLOCK) return LockFailed{io_error_text(errno)};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LockHeldElsewhere{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace hub::os
