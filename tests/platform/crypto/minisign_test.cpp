/*
 * Makes real minisign keys and signatures with a tool and checks that the parsers and the verifier
 * accept them and refuse altered ones. Suite setup creates one folder and two key pairs, which the
 * tests share through static pointers. A test signs a content, parses the signature text, verifies
 * it against a parsed public key and compares the returned trusted comment or the error text.
 */
#include "platform/crypto/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/base64.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

using hub::crypto::minisign_verify;
using hub::crypto::parse_minisign_public_key;
using hub::crypto::parse_minisign_public_key_base64;
using hub::crypto::parse_minisign_signature;

// Keys and signatures made once with Debian's minisign in a temp folder of this run.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first, since both key pairs are made under its path.
    folder_ = new hub::test::TempDir();
    key_ = new hub::test::MinisignKey(hub::test::make_minisign_key(folder_->path(), "key"));
    other_ = new hub::test::MinisignKey(hub::test::make_minisign_key(folder_->path(), "other"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the folder goes last, after the keys that were made in it.
    delete other_;
    delete key_;
    delete folder_;
  }

  // The default key is evaluated at each call, so it needs the pointer that SetUpTestSuite fills.
  static std::string sign(const std::string& content, const std::string& comment, bool legacy,
                          const hub::test::MinisignKey& key = *key_) {
    // Counts over the whole run, giving file-1, file-2 and so on, so no signing overwrites the
    // file of an earlier one.
    static int counter = 0;
    const auto file = folder_->write("file-" + std::to_string(++counter), content);
    return hub::test::minisign_sign(key, file, comment, legacy);
  }

  // A key that does not parse is recorded as a failure and an empty key returned, because ASSERT
  // macros cannot leave a function that returns a value.
  static hub::crypto::MinisignPublicKey public_key(const hub::test::MinisignKey& key = *key_) {
    auto parsed = parse_minisign_public_key_base64(key.public_base64);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : hub::crypto::MinisignPublicKey{};
  }

  static inline hub::test::TempDir* folder_ = nullptr;
  static inline hub::test::MinisignKey* key_ = nullptr;
  static inline hub::test::MinisignKey* other_ = nullptr;
};

TEST_F(Minisign, BuildSettingFormIsBase64OfTheKeyFileAnd152Characters) {
  // 152 characters are 38 base64 groups of four, which hold 112 to 114 bytes: the whole two-line
  // key file, not just its key line.
  EXPECT_EQ(key_->public_base64.size(), 152u);
  auto from_file = parse_minisign_public_key(key_->public_text);
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  // Cuts the comment line off, since the parser also takes the key line alone.
  const auto key_line = key_->public_text.substr(key_->public_text.find('\n') + 1);
  auto from_line = parse_minisign_public_key(key_line);
  ASSERT_TRUE(from_line.ok()) << from_line.error();
  EXPECT_EQ(from_file->key, public_key().key);
  EXPECT_EQ(from_line->key_id, public_key().key_id);
}

TEST_F(Minisign, VerifiesBothFormsAndReturnsTheTrustedComment) {
  // A legacy signature covers the content itself, a prehashed one its hash, so verification takes
  // a different path for each.
  for (const bool legacy : {false, true}) {
    const std::string content = "installer bytes\n";
    auto signature = parse_minisign_signature(sign(content, "version:0.3.8", legacy));
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(signature->algorithm,
              legacy ? hub::crypto::MinisignAlgorithm::legacy : hub::crypto::MinisignAlgorithm::prehashed);
    auto comment = minisign_verify(public_key(), *signature, content);
    ASSERT_TRUE(comment.ok()) << comment.error();
    EXPECT_EQ(*comment, "version:0.3.8");
  }
}

TEST_F(Minisign, RefusesOtherBytesOtherKeysAndAnEditedComment) {
  const std::string content = "installer bytes\n";
  for (const bool legacy : {false, true}) {
    auto good = parse_minisign_signature(sign(content, "version:0.3.8", legacy));
    ASSERT_TRUE(good.ok());

    // Only the final line break is missing, and the key id still matches, so the refusal comes
    // from the signature check.
    auto truncated = minisign_verify(public_key(), *good, content.substr(0, content.size() - 1));
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error(), hub::crypto::minisign_bad_signature_text);

    // The key ids differ here, which has an error text of its own, apart from that of a bad
    // signature.
    auto wrong_key = minisign_verify(public_key(*other_), *good, content);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_EQ(wrong_key.error(), hub::crypto::minisign_wrong_key_text);

    // Another key that claims this key's id still fails on the signature itself.
    auto impostor = public_key(*other_);
    impostor.key_id = public_key().key_id;
    EXPECT_FALSE(minisign_verify(impostor, *good, content).ok());

    auto edited = *good;
    // The content signature still holds; the trusted comment is covered by a second signature, and
    // that one fails.
    edited.trusted_comment = "version:9.9.9";
    auto comment = minisign_verify(public_key(), edited, content);
    ASSERT_FALSE(comment.ok());
    EXPECT_EQ(comment.error(), hub::crypto::minisign_bad_comment_text);
  }
}

TEST_F(Minisign, SignatureParserRefusesMalformedTextsAndSurvivesEveryPrefix) {
  const std::string good = sign("x", "version:1.0.0", false);
  ASSERT_TRUE(parse_minisign_signature(good).ok());
  std::string crlf;
  for (const char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(parse_minisign_signature(crlf).ok());
  EXPECT_TRUE(parse_minisign_signature(good.substr(0, good.size() - 1)).ok());  // no final break

  const std::string refused[] = {
      "",
      good + "extra line\n",
      "untrusted: x\n" + good.substr(good.find('\n') + 1),
      std::string(good).replace(good.find("\ntrusted comment: ") + 1, 8, ""),  // "comment: ..."
      std::string(hub::crypto::minisign_max_text_bytes + 1, 'a'),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_minisign_signature(text).ok()) << text;

  // Every proper prefix either parses (only when just the final line break is cut) or is refused.
  for (std::size_t length = 0; length + 1 < good.size(); ++length) {
    // The longest prefix tried is two bytes short of the full text; the one cut by a single byte
    // was accepted above.
    EXPECT_FALSE(parse_minisign_signature(good.substr(0, length)).ok()) << length;
  }
}

TEST_F(Minisign, PublicKeyParserRefusesOtherShapes) {
  const std::string line = key_->public_text.substr(key_->public_text.find('\n') + 1);
  const std::string refused[] = {
      "",
      "not base64!",
      "untrusted comment: x\n",
      "comment: x\n" + line,
      key_->public_text + "third line\n",
      hub::crypto::base64_encode(std::string(42, 'E')),  // right length, not "Ed"
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_minisign_public_key(text).ok()) << text;
  // The text form lacks the outer base64 layer that this parser expects.
  EXPECT_FALSE(parse_minisign_public_key_base64(key_->public_text).ok());
  EXPECT_FALSE(parse_minisign_public_key_base64("").ok());
}

}  // namespace
