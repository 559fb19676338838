// The byte level of the helper protocol: one line of JSON per record over a connected stream socket,
// written whole with MSG_NOSIGNAL and read so that a reader never consumes a byte of the next line. It owns
// the line limit, the stream's blocking mode and time-outs, and the sentences of a broken line; the records
// themselves are protocol.h's. Lines are read by looking at the arrived bytes first (MSG_PEEK) and taking
// only those up to the line feed. Threads: each end of a connection is used by one thread at a time (the
// helper's single thread, or the Hub thread that owns the session). Nothing here keeps state between calls.
// It must never raise SIGPIPE, never read past a line feed, and never hold more than one line's limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.h"

namespace hub::elevated {

// The most JSON bytes one line may carry; the line feed is not counted.
inline constexpr std::size_t max_line_bytes = 2'097'152;

inline constexpr std::string_view connection_closed_sentence = "Installer connection closed";
inline constexpr std::string_view message_too_large_sentence = "Installer message too large";
inline constexpr std::string_view short_write_sentence = "failed to write whole buffer";

// An owned socket descriptor, closed on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Shuts the connection down in both directions (a failure is ignored) and closes the descriptor.
  void close();
  // Gives up ownership; -1 when none was held.
  int release();

 private:
  int fd_ = -1;
};

// Puts the stream into blocking mode, then sets its receive and send time-outs, in this order; the first
// failing step ends the call with the system's error text. A zero duration would mean "wait forever" to
// the socket layer and is refused as an invalid argument.
Result<void> configure_stream(int fd, std::chrono::microseconds read_timeout,
                              std::chrono::microseconds write_timeout);

// Sends every byte: an interrupted send is repeated, a send that accepts no byte fails with
// "failed to write whole buffer", any other failure (the send time-out included) with its error text.
Result<void> send_all(int fd, std::string_view bytes);

// What the line reader needs from its stream: a look at the bytes that have arrived, without taking
// them, and then taking exactly the bytes it wants. So a reader never consumes a byte of the next
// line, and a long line costs a few receives instead of one per byte.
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
// receives are repeated; the receive time-out is an error.
class SocketSource final : public LineSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  Peeked peek(char* into, std::size_t room) override;
  std::error_code consume(std::size_t count) override;

 private:
  int fd_;
};

// One line: the bytes up to the first line feed, which is consumed and not returned; nothing after it
// is consumed. A failed receive gives its error text; the end of the stream before a line feed
// "Installer connection closed"; more than `limit` bytes before a line feed "Installer message too
// large" as soon as the byte after the limit has arrived.
Result<std::string> read_line_from(LineSource& source, std::size_t limit = max_line_bytes);

// read_line_from over a connected socket.
Result<std::string> read_line(int fd, std::size_t limit = max_line_bytes);

}  // namespace hub::elevated
