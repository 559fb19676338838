// Base64 in its standard and URL-safe alphabets, with and without padding, on libsodium.
// Pure; any thread. Decoding is strict: no white space, no characters outside the alphabet, padding
// exactly as the variant asks and no stray bits in the last character, so every text has at most one
// meaning (a signed key or signature can never be read two ways).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hub::crypto {

enum class Base64 {
  standard,           // A-Z a-z 0-9 + /, padded with '='
  standard_unpadded,  // the same without '='
  url_safe,           // A-Z a-z 0-9 - _, padded with '='
  url_safe_unpadded,  // the same without '=' (JSON Web Tokens)
};

inline constexpr std::string_view base64_invalid_text = "the text is not valid base64";

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::standard);
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);

// The bytes that `text` encodes; fails with base64_invalid_text.
Result<std::string> base64_decode(std::string_view text, Base64 variant = Base64::standard);

}  // namespace hub::crypto
