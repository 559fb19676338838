#include "elevated/nonce.h"

#include <cstddef>

#include "platform/os/elevation.h"

namespace hub::elevated {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

Result<std::string> make_batch_nonce() {
  auto bytes = os::secure_random_bytes(32);
  if (!bytes) return bytes.failure();
  return hex_lower(*bytes);
}

bool nonces_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // NOTE: the differences are gathered over every byte, never returned at the first one, so the time
  // taken tells nothing about how much of a guessed nonce was right.
  return difference == 0;
}

}  // namespace hub::elevated
