/*
 * Turns one HTTP request on the loopback connection into a Redirect and builds the pages for the
 * answer. read_redirect reads the request line, drops the rest of the head and passes the line to
 * classify_request_line, which cuts out the query and looks up its parameters. The query helpers
 * return views into their caller's text, so that text must outlive them; what a Redirect keeps is
 * copied.
 */
#include "account/google_redirect.h"

#include <algorithm>

#include "platform/base/utf8.h"

namespace hub::account {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The second word of a line split at blanks.
std::string_view second_word(std::string_view line) {
  // For "GET /?code=a HTTP/1.1" the first round skips "GET" and the second returns "/?code=a". A
  // line with one word ends with an empty view.
  std::size_t at = 0;
  for (int word = 0; word < 2; ++word) {
    while (at < line.size() && blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !blank(line[at])) ++at;
    if (word == 1) return line.substr(start, at - start);
  }
  return {};
}

// Drops the rest of the request head: lines up to the blank one, the end of the stream, a failure or
// `budget` bytes, whichever comes first.
void drop_head(net::LineSource& source, std::size_t budget) {
  while (budget > 0) {
    const net::LineRead line = net::read_line(source, budget);
    // The line feed is not part of the bytes, so it is counted here; even an empty line then uses
    // up budget. The minimum keeps the unsigned budget from wrapping below zero.
    budget -= std::min(budget, line.bytes.size() + (line.end == net::LineEnd::line_feed ? 1 : 0));
    if (line.end != net::LineEnd::line_feed) return;
    if (without_carriage_return(line.bytes).empty()) return;
  }
}

// The three texts go in as they are, without HTML escaping, so callers must pass text that is
// valid as markup.
std::string page(std::string_view title, std::string_view heading, std::string_view paragraph) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
  html += title;
  html +=
      "</title></head><body style=\"margin:0;font-family:system-ui;background:#0c0d10;color:#cfd3da;"
      "display:flex;align-items:center;justify-content:center;height:100vh\"><div><h2>";
  html += heading;
  html += "</h2><p>";
  html += paragraph;
  html += "</p></div></body></html>";
  return html;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else {
      // The high four bits give the first digit and the low four the second: ":" is 0x3A and
      // becomes "%3A".
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0f];
    }
  }
  return out;
}

std::optional<std::string_view> redirect_query_param(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // In "a&code=x=y" the pair "a" is passed over for lack of "=", and "code" yields "x=y".
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string_view request_query(std::string_view request_line) {
  const std::string_view target = second_word(without_carriage_return(request_line));
  const std::size_t first = target.find('?');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = target.substr(first + 1);
  return rest.substr(0, rest.find('?'));
}

Redirect classify_request_line(std::string_view request_line) {
  // This repaired copy owns the characters that the views below point into, so it must live until
  // the values are copied out.
  const std::string text = replace_invalid_utf8(request_line);
  const std::string_view query = request_query(text);
  // An error is looked up before a code, so a request that carries both ends as an error.
  if (const auto error = redirect_query_param(query, "error")) {
    std::string reason(redirect_query_param(query, "error_description").value_or(*error));
    std::replace(reason.begin(), reason.end(), '+', ' ');
    return {Redirect::Kind::error, std::move(reason)};
  }
  if (const auto code = redirect_query_param(query, "code"))
    return {Redirect::Kind::code, std::string(*code)};
  return {Redirect::Kind::other, {}};
}

Redirect read_redirect(net::LineSource& source) {
  const net::LineRead line = net::read_line(source, max_request_line_bytes);
  switch (line.end) {
    case net::LineEnd::line_feed:
      drop_head(source, max_request_head_bytes);
      return classify_request_line(line.bytes);
    case net::LineEnd::limit:
      // The rest of the long line and the head go too, so the 400 reaches the browser intact.
      drop_head(source, max_request_head_bytes);
      return {Redirect::Kind::too_long, {}};
    case net::LineEnd::closed:
      // A connection closed before its first byte is unread, not a request without parameters.
      if (line.bytes.empty()) return {};
      return classify_request_line(line.bytes);
    case net::LineEnd::failed:
      // After a failed read even the bytes that did arrive are discarded, and the result is
      // unread.
      break;
  }
  return {};
}

std::string signed_in_page(std::string_view product_name) {
  return page(product_name, "You're signed in.", "You can close this tab and return to the Ostrevan Hub.");
}

std::string not_signed_in_page(std::string_view product_name) {
  return page(product_name, "Sign-in did not complete.", "Return to the Ostrevan Hub and try again.");
}

}  // namespace hub::account
