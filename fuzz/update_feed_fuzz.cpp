// libFuzzer target of the Hub update feed reader and the minisign parsers: the feed as JSON for this
// platform, the same bytes as a signature file and as a public key, and, when a signature parses, its
// verification and the trusted comment's version rule. Nothing here may crash, hang or read out of
// bounds; every refusal is a value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crypto/minisign.h"
#include "platform/shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto feed = hub::shell::read_update_feed(text, hub::shell::update_platform_key);
  if (feed && feed->has_value()) {
    const auto& offer = **feed;
    // The reader only offers what it checked.
    if (!hub::shell::parse_update_version(offer.version)) __builtin_trap();
    if (!hub::crypto::parse_minisign_signature(offer.signature)) __builtin_trap();
  }

  auto key = hub::crypto::parse_minisign_public_key(text);
  (void)hub::crypto::parse_minisign_public_key_base64(text);
  auto signature = hub::crypto::parse_minisign_signature(text);
  if (signature) {
    const hub::crypto::MinisignPublicKey fallback{};
    auto comment = hub::crypto::minisign_verify(key ? *key : fallback, *signature, text);
    (void)hub::shell::trusted_comment_names_version(signature->trusted_comment, "0.3.8");
    (void)comment;
  }
  if (auto version = hub::shell::parse_update_version(text)) {
    (void)hub::shell::compare_update_versions(*version, {0, 3, 7});
  }
  return 0;
}
