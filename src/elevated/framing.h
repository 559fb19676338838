// The byte level of the helper protocol: one line of JSON per record over a connected stream socket,
// written whole with MSG_NOSIGNAL and read so that a reader never consumes a byte of the next line. It owns
// the line limit and the sentences of a broken line; the records themselves are protocol.h's, the socket
// calls (blocking mode, time-outs, sends, the peeking line reader) net/stream.h's. Threads: each end of a
// connection is used by one thread at a time (the helper's single thread, or the Hub thread that owns the
// session). Nothing here keeps state between calls. It must never raise SIGPIPE, never read past a line feed,
// and never hold more than one line's limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.h"
#include "platform/net/stream.h"

namespace hub::elevated {

// The most JSON bytes one line may carry; the line feed is not counted.
inline constexpr std::size_t max_line_bytes = 2'097'152;

inline constexpr std::string_view connection_closed_sentence = "Installer connection closed";
inline constexpr std::string_view message_too_large_sentence = "Installer message too large";
inline constexpr std::string_view short_write_sentence = "failed to write whole buffer";

// An owned socket descriptor, shut down and closed on destruction. Move-only.
using Socket = net::Stream;

// Puts the stream into blocking mode, then sets its receive and send time-outs, in this order; the first
// failing step ends the call with the system's error text. A zero duration would mean "wait forever" to
// the socket layer and is refused as an invalid argument.
Result<void> configure_stream(int fd, std::chrono::microseconds read_timeout,
                              std::chrono::microseconds write_timeout);

// Sends every byte: an interrupted send is repeated, a send that accepts no byte fails with
// "failed to write whole buffer", any other failure (the send time-out included) with its error text.
Result<void> send_all(int fd, std::string_view bytes);

// The line reader's stream (net/stream.h): a look at the arrived bytes, then taking exactly those wanted.
using LineSource = net::LineSource;
using MemorySource = net::MemorySource;
using SocketSource = net::SocketSource;

// One line: the bytes up to the first line feed, which is consumed and not returned; nothing after it
// is consumed. A failed receive gives its error text; the end of the stream before a line feed
// "Installer connection closed"; more than `limit` bytes before a line feed "Installer message too
// large" as soon as the byte after the limit has arrived.
Result<std::string> read_line_from(LineSource& source, std::size_t limit = max_line_bytes);

// read_line_from over a connected socket. With a deadline, a line not complete by then fails with the
// time-out's error text however its bytes trickle in.
Result<std::string> read_line(int fd, std::size_t limit = max_line_bytes,
                              std::optional<net::Clock::time_point> deadline = std::nullopt);

}  // namespace hub::elevated
