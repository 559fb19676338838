/*
 * Turns the outcomes of the net stream calls into Results: a system error becomes its text, while
 * a short send, an overlong line and an early end of stream get fixed sentences. Socket and
 * in-memory input share read_line_from, so both are judged alike.
 */
#include "elevated/framing.h"

#include <utility>

#include "platform/os/io_error.h"

namespace hub::elevated {

Result<void> configure_stream(int fd, std::chrono::microseconds read_timeout,
                              std::chrono::microseconds write_timeout) {
  if (auto error = net::configure_stream(fd, read_timeout, write_timeout))
    return fail(os::io_error_text(error));
  return ok();
}

Result<void> send_all(int fd, std::string_view bytes) {
  const auto sent = net::send_all(fd, bytes);
  if (sent.error) return fail(os::io_error_text(sent.error));
  // Tested after the error, so a send that failed part way reports the system's reason and not
  // this sentence.
  if (sent.value < bytes.size()) return fail(std::string(short_write_sentence));
  return ok();
}

Result<std::string> read_line_from(LineSource& source, std::size_t limit) {
  // One byte past the limit is what proves the line too long.
  net::LineRead read = net::read_line(source, limit + 1);
  switch (read.end) {
    case net::LineEnd::line_feed:
      return std::move(read.bytes);
    case net::LineEnd::limit:
      return fail(std::string(message_too_large_sentence));
    case net::LineEnd::closed:
      return fail(std::string(connection_closed_sentence));
    case net::LineEnd::failed:
      // Leaves the switch for the final return, the one outcome that reads read.error.
      break;
  }
  return fail(os::io_error_text(read.error));
}

Result<std::string> read_line(int fd, std::size_t limit, std::optional<net::Clock::time_point> deadline) {
  // The deadline lives in the source, so read_line_from needs no notion of time.
  SocketSource source(fd, deadline);
  return read_line_from(source, limit);
}

}  // namespace hub::elevated
