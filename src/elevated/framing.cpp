#include "elevated/framing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/os/io_error.h"

namespace hub::elevated {
namespace {

timeval to_timeval(std::chrono::microseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<decltype(value.tv_sec)>(duration.count() / 1'000'000);
  value.tv_usec = static_cast<decltype(value.tv_usec)>(duration.count() % 1'000'000);
  return value;
}

Result<void> set_timeout(int fd, int option, std::chrono::microseconds duration) {
  // NOTE: a zero timeval switches the time-out off, so a caller whose time ran out would wait forever.
  if (duration.count() <= 0) return fail(os::io_error_text(EINVAL));
  const timeval value = to_timeval(duration);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(os::io_error_text(errno));
  return ok();
}

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ < 0) return;
  (void)::shutdown(fd_, SHUT_RDWR);
  (void)::close(fd_);
  fd_ = -1;
}

int Socket::release() { return std::exchange(fd_, -1); }

Result<void> configure_stream(int fd, std::chrono::microseconds read_timeout,
                              std::chrono::microseconds write_timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os::io_error_text(errno));
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os::io_error_text(errno));
  }
  if (auto done = set_timeout(fd, SO_RCVTIMEO, read_timeout); !done) return done;
  return set_timeout(fd, SO_SNDTIMEO, write_timeout);
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os::io_error_text(errno));
    }
    if (sent == 0) return fail(std::string(short_write_sentence));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return ok();
}

LineSource::Peeked MemorySource::peek(char* into, std::size_t room) {
  const std::size_t count = std::min({room, chunk_, bytes_.size()});
  std::memcpy(into, bytes_.data(), count);
  return {.count = count, .error = {}};
}

std::error_code MemorySource::consume(std::size_t count) {
  bytes_.remove_prefix(std::min(count, bytes_.size()));
  return {};
}

LineSource::Peeked SocketSource::peek(char* into, std::size_t room) {
  while (true) {
    const ssize_t got = ::recv(fd_, into, room, MSG_PEEK);
    if (got >= 0) return {.count = static_cast<std::size_t>(got), .error = {}};
    if (errno != EINTR) return {.count = 0, .error = {errno, std::system_category()}};
  }
}

std::error_code SocketSource::consume(std::size_t count) {
  std::array<char, 4096> discard{};
  while (count > 0) {
    const ssize_t got = ::recv(fd_, discard.data(), std::min(count, discard.size()), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (got == 0) return std::make_error_code(std::errc::connection_reset);  // the peeked bytes vanished
    count -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> read_line_from(LineSource& source, std::size_t limit) {
  std::string line;
  // Not zeroed: only the bytes a peek filled are ever read.
  std::array<char, 65'536> buffer;
  while (true) {
    // Never look further than one byte past the limit: that byte is what proves the line too long.
    const std::size_t room = std::min(buffer.size(), limit + 1 - line.size());
    const LineSource::Peeked peeked = source.peek(buffer.data(), room);
    if (peeked.error) return fail(os::io_error_text(peeked.error));
    if (peeked.count == 0) return fail(std::string(connection_closed_sentence));
    const std::string_view arrived(buffer.data(), peeked.count);
    const std::size_t feed = arrived.find('\n');
    const std::size_t take = feed == std::string_view::npos ? arrived.size() : feed + 1;
    if (const auto error = source.consume(take)) return fail(os::io_error_text(error));
    if (feed != std::string_view::npos) {
      line.append(arrived.substr(0, feed));
      return line;
    }
    line.append(arrived);
    if (line.size() > limit) return fail(std::string(message_too_large_sentence));
  }
}

Result<std::string> read_line(int fd, std::size_t limit) {
  SocketSource source(fd);
  return read_line_from(source, limit);
}

}  // namespace hub::elevated
