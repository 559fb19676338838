#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/crypto/sha256_pipeline.h"
#include "support/temp_dir.h"

namespace hub::crypto {
namespace {

struct Vector {
  std::string input;
  std::string digest;
};

// Published test vectors of FIPS 180-2 and the NIST examples.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
};

const std::string million_a_digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input;
    EXPECT_EQ(sha256_hex(std::as_bytes(std::span(v.input.data(), v.input.size()))), v.digest);
  }
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')), million_a_digest);
}

TEST(Sha256, IncrementalMatchesOneShotForAnySplit) {
  const std::string input = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (std::size_t split = 0; split <= input.size(); ++split) {
    Sha256 hasher;
    hasher.update(std::string_view(input).substr(0, split));
    hasher.update(std::string_view(input).substr(split));
    EXPECT_EQ(hasher.finish_hex(), vectors[2].digest) << split;
  }
}

TEST(Sha256, FinishStartsOver) {
  Sha256 hasher;
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), vectors[1].digest);
  EXPECT_EQ(hasher.finish_hex(), vectors[0].digest);
  hasher.update("abc");
  const auto digest = hasher.finish();
  EXPECT_EQ(to_hex(digest), vectors[1].digest);
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 first;
  first.update("ab");
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish_hex(), vectors[1].digest);
}

// The pipeline hashes the pieces in the order they were handed over, whatever their lengths, and reuses
// its buffers: a million "a" in pieces of every length from 1 to 7 through two or three buffers, each
// buffer overwritten after its piece was handed over.
TEST(Sha256Pipeline, DigestOfThePiecesInOrder) {
  for (const std::size_t depth : {2u, 3u}) {
    Sha256Pipeline pipeline(8, depth);
    std::size_t left = 1'000'000;
    for (std::size_t length = 1; left > 0; length = length % 7 + 1) {
      const std::size_t take = std::min(length, left);
      const std::span<char> buffer = pipeline.next_buffer();
      ASSERT_EQ(buffer.size(), 8u);
      std::fill_n(buffer.data(), take, 'a');
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(take), buffer.end(), 'x');
      pipeline.hand_over(take);
      left -= take;
    }
    EXPECT_EQ(pipeline.finish_hex(), million_a_digest) << depth;
  }
  Sha256Pipeline empty(16);
  EXPECT_EQ(empty.finish_hex(), vectors[0].digest);
  // Pieces handed over and never finished: the destructor stops the thread.
  Sha256Pipeline abandoned(16);
  abandoned.next_buffer()[0] = 'a';
  abandoned.hand_over(1);
}

// One pipeline serves one stream after another: each digest covers only the pieces handed over since
// the last one, and a stream given up part way leaves nothing in the next.
TEST(Sha256Pipeline, OneStreamAfterAnother) {
  Sha256Pipeline pipeline(4, 2);
  const auto feed = [&pipeline](std::string_view text) {
    for (std::size_t at = 0; at < text.size(); at += 4) {
      const std::string_view part = text.substr(at, 4);
      std::copy(part.begin(), part.end(), pipeline.next_buffer().data());
      pipeline.hand_over(part.size());
    }
  };
  feed("abc");
  EXPECT_EQ(pipeline.finish_hex(), vectors[1].digest);
  feed(vectors[2].input);
  EXPECT_EQ(pipeline.finish_hex(), vectors[2].digest);
  feed("given up part way");
  pipeline.discard();
  EXPECT_EQ(pipeline.finish_hex(), vectors[0].digest);
  feed("abc");
  EXPECT_EQ(pipeline.finish_hex(), vectors[1].digest);
}

TEST(Sha256File, EmptyAndMultiChunkFiles) {
  const test::TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")).value(), vectors[0].digest);
  // Larger than the 1 MiB read chunk and not a multiple of it.
  EXPECT_EQ(sha256_file_hex(dir.write("million", std::string(1'000'000, 'a'))).value(), million_a_digest);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  EXPECT_EQ(sha256_file_hex(dir.write("big", big)).value(), sha256_hex(big));
}

TEST(Sha256File, FailuresAreTheSystemsText) {
  const test::TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sha256_file_hex(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace hub::crypto
