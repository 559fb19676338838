// libFuzzer target of the Google sign-in's loopback request reader: the input is the byte stream a
// browser (or anything else on this machine) sends to the listener; its first byte picks how many bytes
// the stream delivers at a time. The reader must stay within its bounds, and what it takes out of the
// request line (the query, a parameter, the code or the error text) must be a piece of that line.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/google_redirect.h"
#include "platform/base/utf8.h"
#include "platform/net/stream.h"

namespace {

using namespace hub::account;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void check_pieces(std::string_view line) {
  const std::string text = hub::replace_invalid_utf8(line);
  const std::string_view query = request_query(text);
  if (text.find(query) == std::string::npos) abort();
  if (query.find('?') != std::string_view::npos) abort();
  if (std::any_of(query.begin(), query.end(), blank)) abort();
  for (const std::string_view key : {"code", "error", "error_description", ""}) {
    const auto value = redirect_query_param(query, key);
    if (!value) continue;
    if (query.find(*value) == std::string_view::npos || value->find('&') != std::string_view::npos) abort();
  }
  const Redirect redirect = classify_request_line(line);
  switch (redirect.kind) {
    case Redirect::Kind::code:
      if (redirect.value != redirect_query_param(query, "code")) abort();
      break;
    case Redirect::Kind::error:
      if (!redirect_query_param(query, "error")) abort();
      if (redirect.value.find('+') != std::string::npos) abort();
      break;
    case Redirect::Kind::other:
      if (redirect_query_param(query, "code") || redirect_query_param(query, "error")) abort();
      break;
    default:
      abort();  // a whole line always reads as one of the three
  }
  // The encoded form holds only unreserved characters and escapes, three bytes per escaped byte.
  const std::string encoded = percent_encode(line);
  std::size_t escaped = 0;
  for (const char c : encoded) escaped += c == '%';
  if (encoded.size() != line.size() + 2 * escaped) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  hub::net::MemorySource source(bytes, chunk);
  const Redirect redirect = read_redirect(source);
  const std::size_t taken = bytes.size() - source.rest().size();
  if (taken > max_request_line_bytes + max_request_head_bytes) abort();
  const std::size_t feed = bytes.find('\n');
  const bool long_line = std::min(feed, bytes.size()) >= max_request_line_bytes;
  if ((redirect.kind == Redirect::Kind::too_long) != long_line) abort();
  if (redirect.kind == Redirect::Kind::unread && !bytes.empty()) abort();

  const std::string_view line = bytes.substr(0, std::min(feed, bytes.size()));
  if (line.size() <= max_request_line_bytes) check_pieces(line);
  return 0;
}
