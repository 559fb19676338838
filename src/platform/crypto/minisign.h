// minisign public keys and signatures: reading their text forms and verifying a file's bytes.
//
// Both signature forms are verified: the prehashed one ("ED": Ed25519 over the BLAKE2b-512 digest of
// the file, minisign's default) and the legacy one ("Ed": Ed25519 over the file itself). A signature
// counts only when its key id names the key, the file signature verifies and the global signature
// (over the file signature followed by the trusted comment) verifies too; only then is the trusted
// comment returned, so a caller may rely on what it says.
// Pure; any thread. Parsers never throw for bad input: every refusal is a short text without the
// input's bytes, ready to be dropped or wrapped by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/crypto/ed25519.h"

namespace hub::crypto {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Ed25519PublicKey key{};
};

enum class MinisignAlgorithm {
  legacy,     // "Ed": the signature covers the file's bytes
  prehashed,  // "ED": the signature covers BLAKE2b-512 of the file's bytes
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  Ed25519Signature signature{};
  // The text after "trusted comment: ", unverified until minisign_verify has accepted it.
  std::string trusted_comment;
  Ed25519Signature global_signature{};
};

// Signature texts longer than this are refused before they are read (minisign's own comments are
// at most 1 KiB).
inline constexpr std::size_t minisign_max_text_bytes = 8192;

// A public key from its text: the two-line key file ("untrusted comment: ..." then the key line) or
// the key line alone. The key line is base64 of "Ed", the 8-byte key id and the 32-byte key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A public key given as standard base64 of the two-line key file (the form of build settings).
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text);

// A signature from the text of a `.minisig` file: an untrusted comment line, the signature line
// (base64 of the algorithm, the key id and the 64-byte signature), a "trusted comment: " line and the
// global signature line (base64 of 64 bytes). Lines end in "\n" or "\r\n"; the last line break may be
// missing; nothing may follow the four lines.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies `message` against the signature and the key. Returns the trusted comment when the key id
// matches and both signatures verify; otherwise one of the texts below.
Result<std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::string_view message);

inline constexpr std::string_view minisign_wrong_key_text = "the signature was made with another key";
inline constexpr std::string_view minisign_bad_signature_text = "the signature does not match the file";
inline constexpr std::string_view minisign_bad_comment_text =
    "the trusted comment does not match its global signature";

}  // namespace hub::crypto
