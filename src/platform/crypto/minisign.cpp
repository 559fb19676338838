/*
 * Reads minisign key and signature texts into fixed-size structs and checks a message against
 * them. The parsers split the text into lines, decode the base64 ones, check the decoded length
 * and only then cut out the fields by offset. minisign_verify compares key ids, checks the file
 * signature, then the signature over the trusted comment, and stops at the first mismatch. Parsing
 * proves nothing about a signature; only that last function does.
 */
#include "platform/crypto/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/sodium_init.h"

namespace hub::crypto {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a text; "\r\n" counts as one break, and a final break adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, so they live no longer than it does. "a\r\nb\n" gives "a" and
  // "b", while "a\n\n" gives "a" and an empty line, so a blank line after a signature makes five
  // lines and is refused.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes and does not look at the length of `from`, so callers check the decoded
// size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& into, std::string_view from) {
  std::memcpy(into.data(), from.data(), N);
}

Result<MinisignPublicKey> read_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  // The layout is 2 + 8 + 32 = 42 bytes. The size test comes first so that the slices at offsets 2
  // and 10 stay inside.
  if (!bytes || bytes->size() != 2 + 8 + 32) return fail("the public key line is not a minisign key");
  if (bytes->substr(0, 2) != "Ed") return fail("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (text.size() > minisign_max_text_bytes) return fail("the public key text is too long");
  const auto lines = split_lines(text);
  if (lines.size() == 1) return read_key_line(lines[0]);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
    return fail("the public key text is not a minisign key file");
  }
  return read_key_line(lines[1]);
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return fail("the public key setting is not valid base64");
  return parse_minisign_public_key(*decoded);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  if (text.size() > minisign_max_text_bytes) return fail("the signature text is too long");
  const auto lines = split_lines(text);
  if (lines.size() != 4) return fail("the signature does not have the four lines of a minisign signature");
  if (!lines[0].starts_with(untrusted_prefix))
    return fail("the signature's first line is not an untrusted comment");
  if (!lines[2].starts_with(trusted_prefix))
    return fail("the signature's third line is not a trusted comment");

  auto signature_bytes = base64_decode(lines[1]);
  if (!signature_bytes || signature_bytes->size() != 2 + 8 + 64) {
    return fail("the signature line is not a minisign signature");
  }
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*signature_bytes).substr(0, 2);
  // The two tags differ only in letter case, so the comparison must stay case-sensitive.
  if (algorithm == "ED") {
    signature.algorithm = MinisignAlgorithm::prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = MinisignAlgorithm::legacy;
  } else {
    return fail("the signature uses an unknown algorithm");
  }
  copy_into(signature.key_id, std::string_view(*signature_bytes).substr(2, 8));
  copy_into(signature.signature, std::string_view(*signature_bytes).substr(10, 64));

  // Copied without its prefix because the global signature covers only the text that follows it.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature line is not a signature");
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::string_view message) {
  detail::ensure_sodium();
  if (signature.key_id != key.key_id) return fail(std::string(minisign_wrong_key_text));

  bool file_ok = false;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    // The 64-byte digest length goes to both init and final: BLAKE2b mixes it into the hash, so
    // another length would give an unrelated digest, not a shortened one.
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    file_ok = ed25519_verify(signature.signature, std::span<const std::uint8_t>(digest), key.key);
  } else {
    file_ok = ed25519_verify(signature.signature, message, key.key);
  }
  if (!file_ok) return fail(std::string(minisign_bad_signature_text));

  // The global signature covers the 64 raw signature bytes and then the comment: a 10-byte comment
  // makes a 74-byte message. This ties the comment to this one file signature, so it cannot be
  // moved to another.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(signature.global_signature, global_message, key.key)) {
    return fail(std::string(minisign_bad_comment_text));
  }
  return signature.trusted_comment;
}

}  // namespace hub::crypto
