/*
 * Checks the Base64 codec and Ed25519 signatures, each from the accepting and the refusing side.
 * The Base64 tests run tables through encoding and decoding and demand a single valid spelling per
 * variant. The signature tests use freshly generated keys for the tampering checks and a fixed
 * published vector for agreement with other implementations; the vector is itself decoded from
 * Base64, so it depends on the codec working.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"

namespace {

using hub::crypto::Base64;
using hub::crypto::base64_decode;
using hub::crypto::base64_encode;

struct Base64Case {
  std::string bytes;
  Base64 variant;
  std::string text;
};

TEST(Base64, EncodesAndDecodesEveryVariant) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, exactly the two symbols on
  // which the standard and URL-safe alphabets differ. The length of 4 keeps the final zero byte,
  // which would otherwise end the string.
  const std::string binary("\xfb\xff\xbf\x00", 4);
  const Base64Case cases[] = {
      {"", Base64::standard, ""},
      {"f", Base64::standard, "Zg=="},
      {"fo", Base64::standard, "Zm8="},
      {"foo", Base64::standard, "Zm9v"},
      {"f", Base64::standard_unpadded, "Zg"},
      {binary, Base64::standard, "+/+/AA=="},
      {binary, Base64::url_safe, "-_-_AA=="},
      {binary, Base64::url_safe_unpadded, "-_-_AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, c.variant), c.text);
    auto decoded = base64_decode(c.text, c.variant);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// Zh== shows why stray bits matter: its first eight bits are the same "f" as in Zg==, so a lenient
// decoder would accept two spellings of one value. A lone Z carries six bits, too few for a byte.
TEST(Base64, RefusesEverythingButOneExactSpelling) {
  const struct {
    std::string text;
    Base64 variant;
  } refused[] = {
      {"Zg", Base64::standard},             // padding missing
      {"Zg==", Base64::standard_unpadded},  // padding where none belongs
      {"Zh==", Base64::standard},           // stray bits in the last character
      {"Zm9v\n", Base64::standard},         // white space
      {" Zm9v", Base64::standard},
      {"Zm9v=", Base64::standard},  // padding after a full group
      {"-_-_AA==", Base64::standard},
      {"+/+/AA==", Base64::url_safe},
      {std::string("Zm\0v", 4), Base64::standard},
      {"Z", Base64::standard},
  };
  for (const auto& r : refused) {
    auto decoded = base64_decode(r.text, r.variant);
    ASSERT_FALSE(decoded.ok()) << r.text;
    // Every kind of refusal gives the same error text.
    EXPECT_EQ(decoded.error(), hub::crypto::base64_invalid_text);
  }
}

TEST(Ed25519, VerifiesOnlyTheSignedMessageUnderItsKey) {
  const auto pair = hub::crypto::ed25519_generate();
  const auto other = hub::crypto::ed25519_generate();
  const auto signature = hub::crypto::ed25519_sign("the message", pair.secret_key);
  EXPECT_TRUE(hub::crypto::ed25519_verify(signature, std::string_view("the message"), pair.public_key));
  // The last letter differs only in case, which is a single bit of the message.
  EXPECT_FALSE(hub::crypto::ed25519_verify(signature, std::string_view("the messagE"), pair.public_key));
  EXPECT_FALSE(hub::crypto::ed25519_verify(signature, std::string_view("the message"), other.public_key));
  auto flipped = signature;
  // Flips one bit in a copy, leaving the key and message as they were signed.
  flipped[10] ^= 0x01;
  EXPECT_FALSE(hub::crypto::ed25519_verify(flipped, std::string_view("the message"), pair.public_key));
}

// RFC 8032, section 7.1, test 1: the empty message.
TEST(Ed25519, MatchesTheRfcVector) {
  auto key = base64_decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  auto signature = base64_decode(
      "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(signature.ok());
  hub::crypto::Ed25519PublicKey public_key{};
  hub::crypto::Ed25519Signature sig{};
  // The two literals decode to 32 and 64 bytes, the sizes of an Ed25519 public key and signature,
  // so each copy fills its array exactly.
  std::copy(key->begin(), key->end(), public_key.begin());
  std::copy(signature->begin(), signature->end(), sig.begin());
  EXPECT_TRUE(hub::crypto::ed25519_verify(sig, std::string_view(""), public_key));
}

}  // namespace
