// The batch nonce: 32 bytes from the system's cryptographic random source written as 64 lower-case
// hexadecimal digits, made by the Hub for each batch and handed to the helper as one line on its
// standard input (never on a command line or in an environment, which every local user can read).
// Both ends compare it with every record they receive, in constant time.
// Threads: plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hub::elevated {

// The digits of a nonce.
inline constexpr std::size_t batch_nonce_length = 64;

// Two lower-case hexadecimal digits per byte, in order; empty input gives empty text.
std::string hex_lower(std::string_view bytes);

// A fresh nonce, or the random source's error text.
Result<std::string> make_batch_nonce();

// Byte-for-byte equality whose time depends only on the lengths, not on where the texts differ.
bool nonces_equal(std::string_view a, std::string_view b);

}  // namespace hub::elevated
