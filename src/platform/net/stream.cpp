/*
 * Configures stream sockets, sends whole buffers and reads single lines, with waits that can end
 * at a point in time. A line read loops over a LineSource: peek shows arrived bytes, the loop
 * looks for the line feed, and consume takes exactly the bytes up to it, so the rest stays in the
 * source for the next call. With a deadline, SocketSource waits through wait_for_input before it
 * peeks. Each consume must follow the peek whose bytes it takes, with no other reader on that
 * socket in between.
 */
#include "platform/net/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace hub::net {
namespace {

// Call it right after the failing call: a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// 1,500,000 microseconds become tv_sec 1 and tv_usec 500,000. The split is needed because the
// socket layer refuses a tv_usec of a whole second or more.
timeval to_timeval(std::chrono::microseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<decltype(value.tv_sec)>(duration.count() / 1'000'000);
  value.tv_usec = static_cast<decltype(value.tv_usec)>(duration.count() % 1'000'000);
  return value;
}

std::error_code set_timeout(int fd, int option, std::chrono::microseconds duration) {
  // NOTE: a zero timeval switches the time-out off, so a caller whose time ran out would wait forever.
  if (duration.count() <= 0) return std::make_error_code(std::errc::invalid_argument);
  const timeval value = to_timeval(duration);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_error();
  return {};
}

// Waits until `fd` has bytes (or its end, or an error) to read, but not past `deadline`.
std::error_code wait_readable(int fd, Clock::time_point deadline) {
  const auto ready = wait_for_input(std::span<const int>(&fd, 1), deadline);
  if (ready.error) return ready.error;
  return ready.value ? std::error_code() : std::make_error_code(std::errc::timed_out);
}

}  // namespace

os::IoResult<bool> wait_for_input(std::span<const int> fds, Clock::time_point until) {
  std::vector<pollfd> watched;
  watched.reserve(fds.size());
  for (const int fd : fds) watched.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
  while (true) {
    // Rounded up, so 0.4 ms left polls for 1 ms; rounding down would give 0 and end the wait too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return {false, {}};
    // The cap keeps the count inside int. With 2,500,000 ms left and no input, the rounds last
    // 1,000,000, 1,000,000 and about 500,000 ms; a poll that returns 0 only leads back to the
    // clock check.
    const int ready = ::poll(watched.data(), watched.size(),
                             static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    // poll also reports a hang-up or an error, though only POLLIN was asked for, so these end the
    // wait too and the next receive tells which it was.
    if (ready > 0) return {true, {}};
    if (ready < 0 && errno != EINTR) return {false, last_error()};
  }
}

void Stream::close() {
  // Makes a repeated close harmless: the destructor and the move assignment also call this on
  // streams that hold nothing.
  if (!fd_) return;
  (void)::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
}

os::IoResult<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {{}, last_error()};
  return {PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid}, {}};
}

os::IoResult<std::pair<Stream, Stream>> stream_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {{}, last_error()};
  return {{Stream(fds[0]), Stream(fds[1])}, {}};
}

std::error_code set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

std::error_code set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

std::error_code set_send_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

std::error_code configure_stream(int fd, std::chrono::microseconds receive_timeout,
                                 std::chrono::microseconds send_timeout) {
  // Nothing is rolled back: when a later step fails, the earlier ones stay in effect.
  if (auto error = set_blocking(fd)) return error;
  if (auto error = set_receive_timeout(fd, receive_timeout)) return error;
  return set_send_timeout(fd, send_timeout);
}

os::IoResult<std::size_t> send_all(int fd, std::string_view bytes) {
  std::size_t total = 0;
  while (total < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
    const ssize_t sent = ::send(fd, bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return {total, last_error()};
    }
    if (sent == 0) break;
    // A send may accept only a part: when it takes 6 of 10 bytes, the next round offers the last 4
    // from offset 6.
    total += static_cast<std::size_t>(sent);
  }
  return {total, {}};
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

SocketSource SocketSource::arrived_only(int fd) {
  SocketSource source(fd);
  source.wait_ = false;
  return source;
}

LineSource::Peeked SocketSource::peek(char* into, std::size_t room) {
  while (true) {
    // Checked again in each round, so interrupted receives cannot stretch the wait past the
    // deadline.
    if (deadline_) {
      if (auto error = wait_readable(fd_, *deadline_)) return {.count = 0, .error = error};
    }
    const ssize_t got = ::recv(fd_, into, room, wait_ ? MSG_PEEK : MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return {.count = static_cast<std::size_t>(got), .error = {}};
    if (errno != EINTR) return {.count = 0, .error = last_error()};
  }
}

std::error_code SocketSource::consume(std::size_t count) {
  std::array<char, 4096> discard{};
  while (count > 0) {
    // The peeked bytes are already queued and are only thrown away here. Taking 10,000 of them
    // needs at least three rounds: 4096, 4096 and 1808.
    const ssize_t got = ::recv(fd_, discard.data(), std::min(count, discard.size()), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return std::make_error_code(std::errc::connection_reset);  // the peeked bytes vanished
    count -= static_cast<std::size_t>(got);
  }
  return {};
}

LineRead read_line(LineSource& source, std::size_t max_bytes) {
  LineRead read;
  // Not zeroed: only the bytes a peek filled are ever read.
  std::array<char, 65'536> buffer;
  while (read.bytes.size() < max_bytes) {
    // Never look past `max_bytes`: the bytes after it belong to whoever reads next.
    const std::size_t room = std::min(buffer.size(), max_bytes - read.bytes.size());
    const LineSource::Peeked peeked = source.peek(buffer.data(), room);
    if (peeked.error) {
      read.error = peeked.error;
      read.end = LineEnd::failed;
      return read;
    }
    if (peeked.count == 0) {
      read.end = LineEnd::closed;
      return read;
    }
    const std::string_view arrived(buffer.data(), peeked.count);
    const std::size_t feed = arrived.find('\n');
    // The line feed is taken but not returned: for "ab\ncd", feed is 2 and take is 3, so the
    // result is "ab" and "cd" stays in the source.
    const std::size_t take = feed == std::string_view::npos ? arrived.size() : feed + 1;
    if (const auto error = source.consume(take)) {
      read.error = error;
      read.end = LineEnd::failed;
      return read;
    }
    if (feed != std::string_view::npos) {
      read.bytes.append(arrived.substr(0, feed));
      read.end = LineEnd::line_feed;
      return read;
    }
    read.bytes.append(arrived);
  }
  // The line feed counts towards the limit: with max_bytes 3, "ab\n" ends as a line, while "abc\n"
  // ends here with its line feed still unread.
  read.end = LineEnd::limit;
  return read;
}

LineRead read_line(int fd, std::size_t max_bytes, std::optional<Clock::time_point> deadline) {
  SocketSource source(fd, deadline);
  return read_line(source, max_bytes);
}

LineRead read_arrived_line(int fd, std::size_t max_bytes) {
  SocketSource source = SocketSource::arrived_only(fd);
  return read_line(source, max_bytes);
}

}  // namespace hub::net
