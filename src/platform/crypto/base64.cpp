/*
 * Turns bytes into base64 and back through libsodium's codec, and holds the one-time start of
 * libsodium. Encoding and decoding both run ensure_sodium first, map the Base64 variant to
 * libsodium's own code, size the output from the input length and then trim it to what was
 * written.
 */
#include "platform/crypto/base64.h"

#include <sodium.h>

#include <stdexcept>

#include "platform/crypto/sodium_init.h"

namespace hub::crypto {
namespace detail {

void ensure_sodium() {
  // A function-local static runs sodium_init once, even when threads race here. It returns 1 when
  // the library was already started, so only a negative result is a failure, and that failure
  // throws again on every later call.
  static const bool started = sodium_init() >= 0;
  if (!started) throw std::runtime_error("libsodium could not start");
}

}  // namespace detail

namespace {

int sodium_variant(Base64 variant) {
  switch (variant) {
    case Base64::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::standard_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::url_safe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_safe_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
  detail::ensure_sodium();
  const int code = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), code), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), code);
  out.resize(out.size() - 1);  // the terminating NUL that libsodium counts
  return out;
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      variant);
}

Result<std::string> base64_decode(std::string_view text, Base64 variant) {
  detail::ensure_sodium();
  // Room for an unpadded tail too: 7 characters give 6 bytes of space for at most 5 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int status = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                       text.size(), nullptr, &length, &end, sodium_variant(variant));
  // libsodium stops quietly at the first character outside the alphabet; the whole text must be used.
  if (status != 0 || end != text.data() + text.size()) return fail(std::string(base64_invalid_text));
  out.resize(length);
  return out;
}

}  // namespace hub::crypto
