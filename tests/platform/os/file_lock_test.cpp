#include "platform/os/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace hub::os {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, OneHolderAtATimeUntilItIsDestroyed) {
  const test::TempDir dir;
  const fs::path file = dir / "hub.lock";
  std::optional<LockOutcome> first(try_lock_file(file));
  ASSERT_TRUE(std::holds_alternative<FileLock>(*first));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second open of the file is refused, in this process as in any other.
  EXPECT_TRUE(std::holds_alternative<LockHeldElsewhere>(try_lock_file(file)));
  first.reset();
  EXPECT_TRUE(std::holds_alternative<FileLock>(try_lock_file(file)));
}

TEST(FileLock, APlaceThatCannotHoldTheFileIsAFailureWithItsReason) {
  const test::TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  const struct {
    const char* name;
    fs::path file;
    const char* reason;
  } cases[] = {
      {"missing folder", dir / "missing" / "hub.lock", "No such file or directory (os error 2)"},
      {"link", dir / "link.lock", "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    const LockOutcome outcome = try_lock_file(c.file);
    const auto* failed = std::get_if<LockFailed>(&outcome);
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->reason, c.reason) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace hub::os
