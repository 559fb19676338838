// A connected stream socket and the byte-level calls on it: blocking mode and time-outs, sends that
// never raise SIGPIPE, and the line reader that never takes a byte past the line feed (it looks at the
// arrived bytes first, MSG_PEEK, and then takes only those up to the line feed) and can end at a
// deadline. What a line means, and the sentences of a broken one, belong to the protocol above.
// Threads: each stream is used by one thread at a time. Nothing here keeps state between calls.
// It must never raise SIGPIPE, never read past a line feed and never hold more than `max_bytes`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os/file_ops.h"
#include "platform/os/unique_fd.h"

namespace hub::net {

using Clock = std::chrono::steady_clock;

// An owned, connected stream socket. Move-only; closed (after a shutdown) on destruction.
class Stream {
 public:
  Stream() = default;
  explicit Stream(os::UniqueFd fd) : fd_(std::move(fd)) {}
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }

  bool is_open() const { return fd_.is_open(); }
  int fd() const { return fd_.get(); }
  // Shuts the connection down in both directions (a failure is ignored) and closes the descriptor.
  void close();
  // Gives up ownership; -1 when none was held.
  int release() { return fd_.release(); }

 private:
  os::UniqueFd fd_;
};

// Who is at the other end of a local stream socket, as the kernel noted it when the connection was made
// (the connecting process, or the one that listened): its process id, effective user and group.
struct PeerCredentials {
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The peer's credentials of the Unix stream socket `fd` (SO_PEERCRED); the getsockopt error.
os::IoResult<PeerCredentials> peer_credentials(int fd);

// Two connected streams of one local socket pair (tests and peers in one process).
os::IoResult<std::pair<Stream, Stream>> stream_pair();

// Puts the stream `fd` into blocking mode (when it is not already in it).
std::error_code set_blocking(int fd);
// The time-out of each receive (SO_RCVTIMEO) or each send (SO_SNDTIMEO). A zero or negative duration
// would mean "wait forever" to the socket layer and is refused with EINVAL.
std::error_code set_receive_timeout(int fd, std::chrono::microseconds timeout);
std::error_code set_send_timeout(int fd, std::chrono::microseconds timeout);
// Blocking mode, then the receive and the send time-out, in this order; the first failing step's error.
std::error_code configure_stream(int fd, std::chrono::microseconds receive_timeout,
                                 std::chrono::microseconds send_timeout);

// Sends every byte of `bytes` with MSG_NOSIGNAL (a peer that went away gives EPIPE, not a signal); an
// interrupted send is repeated. `value` is the count sent: less than the size with no error when a send
// accepted no byte. Any other failure, the send time-out included, is the error.
os::IoResult<std::size_t> send_all(int fd, std::string_view bytes);

// What the line reader needs from its stream: a look at the bytes that have arrived, without taking
// them, and then taking exactly the bytes it wants. So a reader never consumes a byte of the next line,
// and a long line costs a few receives instead of one per byte.
class LineSource {
 public:
  struct Peeked {
    std::size_t count = 0;  // 0 with no error: the end of the stream
    std::error_code error;
  };
  virtual ~LineSource() = default;
  // Waits for at least one byte (or the end, or an error) and copies up to `room` arrived bytes into
  // `into` without consuming them.
  virtual Peeked peek(char* into, std::size_t room) = 0;
  // Consumes the first `count` bytes that the last peek showed.
  virtual std::error_code consume(std::size_t count) = 0;
};

// The bytes of a string as a stream that delivers at most `chunk` bytes per peek (tests and the fuzzer
// use small chunks to cut lines at every place).
class MemorySource final : public LineSource {
 public:
  explicit MemorySource(std::string_view bytes, std::size_t chunk = 65'536) : bytes_(bytes), chunk_(chunk) {}
  Peeked peek(char* into, std::size_t room) override;
  std::error_code consume(std::size_t count) override;
  // The bytes not consumed yet.
  std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

// A connected socket as a LineSource: recv with MSG_PEEK, then recv of the peeked bytes. Interrupted
// receives are repeated; the receive time-out is an error (EAGAIN). With a deadline, no wait for bytes
// goes past it: a peek at or after the deadline fails with ETIMEDOUT, however the bytes trickle in.
class SocketSource final : public LineSource {
 public:
  explicit SocketSource(int fd, std::optional<Clock::time_point> deadline = std::nullopt)
      : fd_(fd), deadline_(deadline) {}
  // A source that never waits: a peek when no byte has arrived fails with EAGAIN at once, whatever the
  // stream's blocking mode and receive time-out.
  static SocketSource arrived_only(int fd);
  Peeked peek(char* into, std::size_t room) override;
  std::error_code consume(std::size_t count) override;

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
  bool wait_ = true;
};

// How a line read ended.
enum class LineEnd {
  line_feed,  // the line feed arrived: it is consumed and not part of `bytes`
  limit,      // `max_bytes` bytes arrived without a line feed: they are consumed and returned
  closed,     // the stream ended first: `bytes` holds what arrived
  failed,     // a receive failed (its time-out, a deadline): `error`; `bytes` holds what arrived
};

struct LineRead {
  std::string bytes;
  LineEnd end = LineEnd::failed;
  std::error_code error;
};

// Reads up to the first line feed or `max_bytes` bytes, whichever comes first; nothing after the line
// feed is consumed. `max_bytes` must be at least 1.
LineRead read_line(LineSource& source, std::size_t max_bytes);
// read_line over a connected socket, ending at `deadline` when one is given.
LineRead read_line(int fd, std::size_t max_bytes, std::optional<Clock::time_point> deadline = std::nullopt);
// read_line over the bytes of `fd` that have arrived, without waiting: when no more have arrived before
// the line feed, it ends `failed` with EAGAIN and `bytes` holds those it took. A reader that waits on many
// streams at once (wait_for_input) gathers a line in parts with it.
LineRead read_arrived_line(int fd, std::size_t max_bytes);

// Waits until one of `fds` has input (bytes, its end or an error; for a listener, a connection waiting
// to be accepted) or `until` has passed; an interrupted wait is repeated. `value` is true when one has
// input, false when the time is up (at once for a time already past). The poll error otherwise.
os::IoResult<bool> wait_for_input(std::span<const int> fds, Clock::time_point until);

}  // namespace hub::net
