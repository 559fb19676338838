// The manifest's hashing threads when they run out of memory: whatever a thread's hashing throws is that
// file's outcome, so the manifest answers with a sentence and the process goes on. A binary of its own,
// since it replaces the global operator new (support/allocation_watch.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "elevated/manifest.h"
#include "support/allocation_watch.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

TEST(ManifestThreads, AThreadOutOfMemoryAnswersWithASentence) {
  const test::TempDir dir;
  // Enough bytes for the hashing to be shared among threads, in enough files for each to get some.
  for (int i = 0; i < 32; ++i) {
    dir.write("B.vst3/Contents/R/f" + std::to_string(100 + i),
              std::string(512u << 10, static_cast<char>('a' + i % 26)));
  }
  const auto whole = bundle_manifest(dir / "B.vst3");
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_EQ(whole->size(), 32u);
  for (int round = 0; round < 5; ++round) {
    std::optional<Result<Manifest>> answered;
    {
      const test::FailOtherThreadsAllocations starved;
      answered.emplace(bundle_manifest(dir / "B.vst3"));
    }
    // Which files the starved threads took is up to them; the answer is the first of those in walk
    // order, or the whole manifest when this thread hashed every file itself.
    if (answered->ok()) {
      EXPECT_EQ(**answered, *whole);
    } else {
      EXPECT_TRUE(answered->error().starts_with(check_failed_prefix)) << answered->error();
      EXPECT_TRUE(answered->error().ends_with(": std::bad_alloc")) << answered->error();
    }
  }
}

}  // namespace
}  // namespace hub::elevated
