// The extraction when the system starts no thread: the calling thread extracts every entry, with the
// digest of each, including the large ones whose pieces would be hashed on a thread of their own. A
// binary of its own, since it replaces pthread_create (support/thread_refusal.cpp).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/zip/zip.h"
#include "support/temp_dir.h"
#include "support/thread_refusal.h"
#include "zip_writer/zip_writer.h"

namespace hub::zip {
namespace {

TEST(ExtractThreads, WithoutThreadsTheCallingThreadExtractsEveryEntryWithItsDigest) {
  // Stored, small deflated and deflated past what is decoded whole (streamed, each piece hashed apart).
  struct Case {
    std::size_t size;
    std::uint16_t method;
  };
  const std::vector<Case> cases = {{3'000, 0}, {70'000, 8}, {40u << 20, 8}, {5u << 20, 8}, {1, 8}};
  test::ZipWriter writer;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    contents.push_back(test::binary_like_bytes(cases[i].size, i + 1));
    writer.file("Bundle.vst3/Contents/part" + std::to_string(i), contents.back(), cases[i].method);
  }
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();

  test::TempDir dir;
  std::mutex digests_mutex;
  std::map<std::string, std::string> digests;
  ExtractOptions options;
  options.on_file_digest = [&](const std::string& path, std::string sha256) {
    const std::lock_guard lock(digests_mutex);
    digests.emplace(path, std::move(sha256));
  };
  const int refused_before = test::refused_threads();
  {
    const test::RefuseNewThreads refusing;
    const auto extracted = archive->extract_all(dir.path(), options);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
  }
  EXPECT_GT(test::refused_threads(), refused_before);
  ASSERT_EQ(digests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "Bundle.vst3/Contents/part" + std::to_string(i);
    EXPECT_EQ(digests[name], crypto::sha256_hex(contents[i])) << name;
    EXPECT_TRUE(test::read_file(dir / name) == contents[i]) << name;
  }
}

}  // namespace
}  // namespace hub::zip
