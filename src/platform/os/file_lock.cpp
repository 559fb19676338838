#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os/io_error.h"

namespace hub::os {

LockOutcome try_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return LockFailed{io_error_text(errno)};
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

}  // namespace hub::os
