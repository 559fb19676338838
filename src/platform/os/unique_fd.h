// The one owner of an operating-system descriptor: every open file, folder, socket or pipe end of the
// Hub sits in a UniqueFd (or in a type built on it), so that no road out of a function leaks one.
// Threads: one owner at a time; moving hands the descriptor over. It never closes a descriptor twice.
#pragma once

#include <system_error>
#include <utility>

namespace hub::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value means "none".
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  bool is_open() const { return fd_ >= 0; }
  explicit operator bool() const { return is_open(); }
  // The descriptor, still owned by this object; -1 when none is held.
  int get() const { return fd_; }
  // Gives up ownership (the caller now closes it); -1 when none was held.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its close error is lost) and takes `fd` in its place.
  void reset(int fd = -1);
  // Closes the held descriptor and reports the close's own error; the descriptor is gone either way.
  // Closing when none is held is EBADF.
  std::error_code close();

 private:
  int fd_ = -1;
};

}  // namespace hub::os
