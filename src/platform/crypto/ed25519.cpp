/*
 * Signs and verifies detached Ed25519 signatures through libsodium. The text overload of the check
 * views its characters as bytes and hands them to the span overload, which, like key generation
 * and signing, makes sure libsodium has started before it calls in.
 */
#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include "platform/crypto/sodium_init.h"

namespace hub::crypto {

bool ed25519_verify(const Ed25519Signature& signature, std::span<const std::uint8_t> message,
                    const Ed25519PublicKey& public_key) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
         0;
}

bool ed25519_verify(const Ed25519Signature& signature, std::string_view message,
                    const Ed25519PublicKey& public_key) {
  return ed25519_verify(
      signature,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      public_key);
}

Ed25519KeyPair ed25519_generate() {
  detail::ensure_sodium();
  Ed25519KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

Ed25519Signature ed25519_sign(std::string_view message, const Ed25519SecretKey& secret_key) {
  detail::ensure_sodium();
  Ed25519Signature signature{};
  // The length output is null because a detached signature always fills the 64-byte array.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  return signature;
}

}  // namespace hub::crypto
