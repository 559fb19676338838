// Ed25519 signatures (RFC 8032) on libsodium: verification of detached signatures, and key
// generation and signing for the Hub's own test fixtures. Pure; any thread.
// It never accepts a signature of the wrong length or a non-canonical one (libsodium's rules).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace hub::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519SecretKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when `signature` is a valid signature of `message` by `public_key`.
bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key);
bool ed25519_verify(const Ed25519Signature& signature, std::string_view message,
                    const Ed25519PublicKey& public_key);

struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  Ed25519SecretKey secret_key{};
};

// A fresh key pair from the system's random source.
Ed25519KeyPair ed25519_generate();

// The detached signature of `message`.
Ed25519Signature ed25519_sign(std::string_view message, const Ed25519SecretKey& secret_key);

}  // namespace hub::crypto
