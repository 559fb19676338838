// UTF-8 checks for text that comes from outside (documents, file names, error texts): one rule for
// what is valid (no overlong forms, no surrogates, nothing above U+10FFFF) and one repair.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hub {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

namespace utf8_detail {

// The length of the valid sequence that starts at `i`, or 0 when none does. `maximal` receives how many
// bytes form the maximal subpart of an invalid sequence (at least 1), so a repair replaces exactly those.
inline std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& maximal) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  }
  if (length == 0) return 0;
  std::size_t valid = 1;
  while (valid < length && i + valid < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[i + valid]);
    const bool fits = valid == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++valid;
  }
  maximal = valid;
  return valid == length ? length : 0;
}

}  // namespace utf8_detail

// Whether the bytes are valid UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t maximal = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_detail::sequence_at(bytes, i, maximal);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The bytes with each maximal invalid subpart replaced by one U+FFFD (the Unicode recommendation);
// valid text comes back unchanged.
inline std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied, appended in one piece
  std::size_t maximal = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_detail::sequence_at(bytes, i, maximal);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(replacement_character);
    i += maximal;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace hub
