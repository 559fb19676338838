// The loopback side of Google sign-in: reading the request that the user's browser sends when the
// authorization page redirects it back to the Hub, and the bytes the browser gets in answer. Pure over
// a LineSource, so the reader runs the same on a socket, in tests and in the fuzzer. Any thread.
// It must never: read more than the bounds below, decode a code (it travels on as it stood in the
// address), or put anything it received into an answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/stream.h"

namespace hub::account {

// The request line is read to its line feed or this many bytes; a longer line is refused with 400.
inline constexpr std::size_t max_request_line_bytes = 4096;
// The rest of the request head is read and dropped (so that closing the connection never resets it
// while the browser still reads the answer), at most this many bytes.
inline constexpr std::size_t max_request_head_bytes = 16 * 1024;

inline constexpr std::string_view no_content_head = "HTTP/1.1 204 No Content\r\n\r\n";
inline constexpr std::string_view answer_page_head = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n\r\n";
inline constexpr std::string_view bad_request_head = "HTTP/1.1 400 Bad Request\r\n\r\n";

// Every byte but an ASCII letter, digit, "-", ".", "_" or "~" becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The value of the first "key=value" pair of `query` whose key is exactly `key`: pairs are separated by
// "&", the value is everything after the pair's first "=" (possibly empty); a pair without "=" never
// matches. Not decoded.
std::optional<std::string_view> redirect_query_param(std::string_view query, std::string_view key);

// The query of a request line: of its second whitespace-separated word, the piece after the first "?"
// and before any second "?"; empty without "?".
std::string_view request_query(std::string_view request_line);

// What one loopback request asks for.
struct Redirect {
  enum class Kind {
    unread,    // nothing usable arrived (idle, reset, time-out): closed unanswered
    too_long,  // the request line passed max_request_line_bytes: 400
    other,     // no `code` and no `error` (a site icon, a stray request): 204
    code,      // `value` is the code as it stood in the query
    error,     // `value` is error_description, else error, with every "+" as a space
  };
  Kind kind = Kind::unread;
  std::string value;
};

// Reads a request line (without its trailing carriage return; invalid UTF-8 replaced) into a Redirect.
Redirect classify_request_line(std::string_view request_line);

// Reads one request from `source`: the request line, then the rest of the head up to its blank line
// (dropped, within max_request_head_bytes), and classifies it. A source that ends after some bytes of
// a line without its line feed counts as that line.
Redirect read_redirect(net::LineSource& source);

// The HTML pages the browser shows: the sign-in completed, or it did not (static text only).
std::string signed_in_page(std::string_view product_name);
std::string not_signed_in_page(std::string_view product_name);

}  // namespace hub::account
