#include "platform/os/unique_fd.h"

#include <errno.h>
#include <unistd.h>

namespace hub::os {

void UniqueFd::reset(int fd) {
  const int previous = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (previous >= 0) (void)::close(previous);
}

std::error_code UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // NOTE: on Linux the descriptor is released even when close reports EINTR; retrying could close a
  // descriptor that another thread has just been given.
  if (::close(fd) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace hub::os
