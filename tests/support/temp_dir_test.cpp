// The tests' temp folders are deleted with everything in them, however deep the trees that a test left
// there and however small the limit of open files, also where a test left folders that their owner
// may not change.
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/deep_trees.h"
#include "support/prefix_owner.h"

namespace hub::test {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t few_open_files = 64;
constexpr int levels = 2'000;

TEST(TempDir, DeletesTreesOfAnyDepthAtASmallLimitOfOpenFiles) {
  auto folder = std::make_unique<TempDir>();
  const fs::path kept = folder->path();
  make_deep(*folder / "deep", levels, DeepShape::comb);
  folder->write("locked/inside/file", "bytes");
  fs::permissions(*folder / "locked", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(few_open_files, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  folder.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(fs::exists(kept));
}

// Tests hand entries to other users (the prefix's owner of the helper's tests, a stranger): the folder is
// still the test's own and goes with everything in it.
TEST(TempDir, DeletesWhatATestHandedToOtherUsers) {
  if (!runs_as_root()) GTEST_SKIP() << skipped(gives_files_away);
  auto folder = std::make_unique<TempDir>();
  const fs::path kept = folder->path();
  folder->write("theirs/inside/file", "bytes");
  for (const char* entry : {"theirs", "theirs/inside", "theirs/inside/file"})
    ASSERT_EQ(::lchown((*folder / entry).c_str(), 65534, 65534), 0) << entry;
  folder.reset();
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace hub::test
