#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/file_io.h"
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

// The open flags of this process's one descriptor on `file` (from /proc), or none when it has no
// descriptor, or several, on it.
std::optional<int> open_flags_of(const fs::path& file) {
  const fs::path wanted = fs::canonical(file);
  std::optional<int> flags;
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != wanted || error) continue;
    ++found;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("flags:")) flags = std::stoi(line.substr(6), nullptr, 8);
    }
  }
  return found == 1 ? flags : std::nullopt;
}

// The lock of a file that exists but may not be written: flock needs no write access, so it is taken on
// a read-only open; only a file that must be created, or a link, still fails. Root opens a read-only
// file for writing all the same, so the rows refuse the write open through the seam.
TEST(FileLock, AFileThatMayNotBeWrittenIsLockedReadOnly) {
  const auto refused = [](int error) {
    return [error](const fs::path&) { return WritableOpen{UniqueFd(), error}; };
  };
  const OpenForWriting real = open_lock_file_for_writing;
  enum class Start { existing, missing, link };
  const struct {
    const char* name;
    Start start;
    OpenForWriting open;
    int access;          // the held descriptor's access mode; -1: no lock
    const char* reason;  // when no lock
  } cases[] = {
      {"writable", Start::existing, real, O_RDWR, nullptr},
      {"existing, its owner may only read it", Start::existing, refused(EACCES), O_RDONLY, nullptr},
      {"existing, on a read-only mount", Start::existing, refused(EROFS), O_RDONLY, nullptr},
      {"missing: created", Start::missing, real, O_RDWR, nullptr},
      {"missing in a folder that may not be written", Start::missing, refused(EACCES), -1,
       "Permission denied (os error 13)"},
      {"missing on a read-only mount", Start::missing, refused(EROFS), -1,
       "Read-only file system (os error 30)"},
      {"a link to a file that may not be written", Start::link, refused(EACCES), -1,
       "Too many levels of symbolic links (os error 40)"},
      {"another failure of the write open", Start::existing, refused(EIO), -1,
       "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const fs::path file = dir / "hub.lock";
    const fs::path target = dir / "target";
    if (c.start == Start::existing) dir.write("hub.lock", "kept");
    if (c.start == Start::link) {
      dir.write("target", "kept");
      fs::create_symlink(target, file);
    }
    std::optional<LockOutcome> outcome(try_lock_file(file, c.open));
    if (c.access < 0) {
      const auto* failed = std::get_if<LockFailed>(&*outcome);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->reason, c.reason);
      EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.start != Start::missing);
      if (c.start == Start::link) {
        EXPECT_FALSE(open_flags_of(target).has_value());
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<FileLock>(*outcome));
    const auto flags = open_flags_of(file);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & O_ACCMODE, c.access);
    EXPECT_NE(*flags & O_CLOEXEC, 0);
    EXPECT_EQ(test::read_file(file), c.start == Start::existing ? "kept" : "");
    // Whichever way it was opened, the lock keeps out every other open.
    EXPECT_TRUE(std::holds_alternative<LockHeldElsewhere>(try_lock_file(file)));
    EXPECT_TRUE(std::holds_alternative<LockHeldElsewhere>(try_lock_file(file, refused(EACCES))));
    outcome.reset();
    EXPECT_TRUE(std::holds_alternative<FileLock>(try_lock_file(file, c.open)));
  }
}

// A folder's claim: one holder at a time, whichever open of the folder asks; a claim that is let go while
// another waits is taken by the waiter, and one held for the whole wait is refused, never waited on.
TEST(FolderLock, OneHolderAtATimeAndAWaiterTakesItWhenItIsLetGo) {
  const test::TempDir dir;
  auto folder = open_folder(dir.path(), Links::refuse);
  ASSERT_TRUE(folder.ok());
  std::optional<LockOutcome> first(lock_folder(folder.value, std::chrono::milliseconds(0)));
  ASSERT_TRUE(std::holds_alternative<FileLock>(*first));
  EXPECT_TRUE(
      std::holds_alternative<LockHeldElsewhere>(lock_folder(folder.value, std::chrono::milliseconds(0))));
  EXPECT_TRUE(
      std::holds_alternative<LockHeldElsewhere>(lock_folder(folder.value, std::chrono::milliseconds(30))));
  // The folder's own descriptor is still the caller's to use.
  EXPECT_TRUE(status_of(folder.value).ok());

  std::optional<LockOutcome> waited;
  std::thread waiter([&] { waited.emplace(lock_folder(folder.value, std::chrono::minutes(1))); });
  first.reset();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(std::holds_alternative<FileLock>(*waited));
}

}  // namespace
}  // namespace hub::os
