// The digests that hash on a thread of their own, when the system starts none: the same digests, taken on
// the caller's thread. A binary of its own, since it replaces pthread_create (support/thread_refusal.cpp).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/crypto/filling_digest.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/sha256_pipeline.h"
#include "support/thread_refusal.h"

namespace hub::crypto {
namespace {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

TEST(DigestThreads, AFillingDigestWithoutItsThreadHashesEverythingPublished) {
  const std::string bytes = patterned(3u << 20);
  const int refused_before = test::refused_threads();
  const test::RefuseNewThreads refusing;
  FillingDigest digest(bytes.data());
  for (std::size_t published = 0; published < bytes.size();) {
    published = std::min(bytes.size(), published + 65'537);
    digest.publish(published);
  }
  EXPECT_EQ(digest.finish(), sha256_hex(bytes));
  EXPECT_GT(test::refused_threads(), refused_before);
}

// Each stream's digest is its own: a discarded one does not run into the next, as with the thread.
TEST(DigestThreads, APipelineWithoutItsThreadHashesEachStreamAsItIsHandedOver) {
  const std::string first = patterned(10'000);
  const std::string second = patterned(2'500).substr(7);
  const int refused_before = test::refused_threads();
  const test::RefuseNewThreads refusing;
  Sha256Pipeline pipeline(1'024, 2);
  const auto hand_over = [&pipeline](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto buffer = pipeline.next_buffer();
      const std::size_t length = std::min(buffer.size(), bytes.size() - at);
      std::memcpy(buffer.data(), bytes.data() + at, length);
      pipeline.hand_over(length);
      at += length;
    }
  };
  hand_over(first);
  EXPECT_EQ(pipeline.finish_hex(), sha256_hex(first));
  hand_over(second.substr(0, 1'500));
  pipeline.discard();
  hand_over(second);
  EXPECT_EQ(pipeline.finish_hex(), sha256_hex(second));
  EXPECT_GT(test::refused_threads(), refused_before);
}

}  // namespace
}  // namespace hub::crypto
