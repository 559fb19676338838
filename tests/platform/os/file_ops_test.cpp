/*
 * Runs the file operations against a real temp folder and checks the seam that lets tests replace
 * them. One group calls the real implementation directly and pins down its rules on links,
 * existing targets and missing paths. The other goes through file_ops(), which returns the current
 * instance: a FaultInjector takes that place when it is constructed and gives it back when
 * destroyed. Calls without a matching fault are handed on and recorded, so the injector also
 * serves as a counter.
 */
#include "platform/os/file_ops.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/os/file_io.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::os {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

class FileOpsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Bound to the real implementation, so a test that creates a FaultInjector can still reach the
  // system through ops_ while file_ops() goes to the injector.
  FileOps& ops_ = real_file_ops();
};

// Follows the order of a durable write: the data is synced while the descriptor is open, and only
// then is it closed. Close takes the file object itself and leaves it marked as not open.
TEST_F(FileOpsTest, CreateWriteSyncCloseThenReadBack) {
  const auto path = dir_ / "a.txt";
  auto created = ops_.create_exclusive(path);
  ASSERT_TRUE(created.ok()) << created.error.message();
  EXPECT_EQ(created.value.path(), path);
  ASSERT_FALSE(ops_.write_all(created.value, "hello\nworld"));
  ASSERT_FALSE(ops_.sync(created.value));
  ASSERT_FALSE(ops_.close(created.value));
  EXPECT_FALSE(created.value.is_open());
  const auto read = ops_.read_file(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value, "hello\nworld");
}

// Creation must be exclusive, not merely "create if missing": the latter would open the existing
// file, or follow the dangling link and create its target.
TEST_F(FileOpsTest, CreateExclusiveRefusesAnExistingFileAndAnyLink) {
  const auto existing = dir_.write("existing", "keep");
  EXPECT_EQ(ops_.create_exclusive(existing).error, std::errc::file_exists);
  EXPECT_EQ(read_file(existing), "keep");

  // A link is refused, even one that points nowhere: nothing is ever created through it.
  const auto target = dir_ / "target";
  fs::create_symlink(target, dir_ / "dangling");
  EXPECT_EQ(ops_.create_exclusive(dir_ / "dangling").error, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(target));
  fs::create_symlink(existing, dir_ / "to-existing");
  EXPECT_EQ(ops_.create_exclusive(dir_ / "to-existing").error, std::errc::file_exists);
  EXPECT_EQ(read_file(existing), "keep");
}

TEST_F(FileOpsTest, RenameWithoutReplacingRefusesAnExistingTarget) {
  const auto from = dir_.write("from", "new");
  const auto to = dir_.write("to", "old");
  // A plain rename would silently replace the target. Here both files must keep their contents, so
  // a caller can try again under another name.
  EXPECT_EQ(ops_.rename_noreplace(from, to), std::errc::file_exists);
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(to), "old");

  // A dangling link at the target is an entry too.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_EQ(ops_.rename_noreplace(from, dir_ / "link"), std::errc::file_exists);

  const auto free = dir_ / "free";
  EXPECT_FALSE(ops_.rename_noreplace(from, free));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(free), "new");
}

TEST_F(FileOpsTest, RenameReplacesAndReportsAMissingSource) {
  const auto from = dir_.write("from", "new");
  const auto to = dir_.write("to", "old");
  EXPECT_FALSE(ops_.rename(from, to));
  EXPECT_EQ(read_file(to), "new");
  // The first rename moved the source away, so the same call now reports it as not found.
  EXPECT_TRUE(is_not_found(ops_.rename(from, to)));
}

TEST_F(FileOpsTest, StatusAndRemoveNeverFollowALink) {
  const auto file = dir_.write("file", "12345");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(file, dir_ / "link");

  const auto regular = ops_.status(file);
  ASSERT_TRUE(regular.ok());
  EXPECT_EQ(regular.value.kind, FileKind::regular);
  EXPECT_EQ(regular.value.size, 5u);
  EXPECT_EQ(ops_.status(dir_ / "folder").value.kind, FileKind::directory);
  EXPECT_EQ(ops_.status(dir_ / "link").value.kind, FileKind::symlink);
  EXPECT_TRUE(is_not_found(ops_.status(dir_ / "missing").error));
  // A missing parent folder counts as not found just like a missing file, so callers need no
  // separate case for it.
  EXPECT_TRUE(is_not_found(ops_.status(dir_ / "missing" / "deeper").error));

  EXPECT_FALSE(ops_.remove(dir_ / "link"));
  EXPECT_EQ(read_file(file), "12345");
  // The same call removes an empty folder as well as a link; the repeat shows that a missing entry
  // is reported, not passed over.
  EXPECT_FALSE(ops_.remove(dir_ / "folder"));
  EXPECT_TRUE(is_not_found(ops_.remove(dir_ / "folder")));
}

TEST_F(FileOpsTest, FoldersAreCreatedWithAncestorsAndSynced) {
  const auto deep = dir_ / "a" / "b" / "c";
  EXPECT_FALSE(ops_.create_directories(deep));
  EXPECT_FALSE(ops_.create_directories(deep));  // already there: success
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(ops_.sync_directory(deep));

  const auto file = dir_.write("file", "x");
  // A regular file could be synced too, so the refusal shows that the path is checked to be a
  // folder.
  EXPECT_EQ(ops_.sync_directory(file), std::errc::not_a_directory);
  // A file stands where a parent folder is needed. Only the presence of an error is checked, not
  // which one.
  EXPECT_TRUE(ops_.create_directories(file / "sub"));
}

TEST_F(FileOpsTest, ReadErrorsAreTheSystemsOwn) {
  EXPECT_TRUE(is_not_found(ops_.read_file(dir_ / "missing").error));
  EXPECT_EQ(ops_.read_file(dir_.path()).error, std::errc::is_a_directory);
}

// A listing takes at most its cap: one entry more and it stops, with no entries and no status read, through
// the real seam and the fault injector alike. Each listing of the one open folder starts at its beginning.
TEST_F(FileOpsTest, AListingStopsOneEntryPastItsCapWithoutReadingAnyStatus) {
  for (int i = 0; i < 5; ++i) dir_.write("wide/" + std::to_string(i), "");
  fs::create_directory(dir_ / "empty");
  struct Case {
    const char* folder;
    std::size_t most;
    std::size_t entries;
    bool too_many;
  };
  // With five entries a cap of 5 still fits, while 4 is exceeded and yields no entries rather than
  // the first four. A cap of 0 is exceeded by one entry but fits the empty folder.
  const Case cases[] = {
      {"wide", every_entry, 5, false}, {"wide", 5, 5, false}, {"wide", 4, 0, true}, {"wide", 0, 0, true},
      {"empty", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " at most " + std::to_string(c.most));
    auto folder = open_folder(dir_ / c.folder);
    ASSERT_TRUE(folder.ok());
    const auto real = ops_.list_folder(folder.value, c.most);
    ASSERT_TRUE(real.ok());
    EXPECT_EQ(real.value.entries.size(), c.entries);
    EXPECT_EQ(real.value.too_many, c.too_many);
    EXPECT_FALSE(real.value.stopped);

    // No fault is added; the injector only counts. It is created after the real listing, so its
    // status count covers the second listing alone.
    test::FaultInjector faults;
    const auto injected = file_ops().list_folder(folder.value, c.most);
    ASSERT_TRUE(injected.ok());
    EXPECT_EQ(injected.value.entries.size(), c.entries);
    EXPECT_EQ(injected.value.too_many, c.too_many);
    // One status per returned entry: 5 for the listings that fit, 0 for those over the cap.
    EXPECT_EQ(faults.count(FileOp::status), c.entries);
  }
}

TEST_F(FileOpsTest, ScopedGuardsSwapTheCurrentInstanceAndNest) {
  EXPECT_EQ(&file_ops(), &real_file_ops());
  {
    test::FaultInjector outer;
    EXPECT_EQ(&file_ops(), &outer);
    {
      // The cast selects the constructor that wraps another FileOps. Passing outer as it is would
      // name the copy constructor instead.
      test::FaultInjector inner(static_cast<FileOps&>(outer));
      EXPECT_EQ(&file_ops(), &inner);
      (void)file_ops().status(dir_.path());
      EXPECT_EQ(inner.count(FileOp::status), 1u);
      EXPECT_EQ(outer.count(FileOp::status), 1u);  // inner hands the call on to outer
    }
    EXPECT_EQ(&file_ops(), &outer);
  }
  EXPECT_EQ(&file_ops(), &real_file_ops());
}

TEST_F(FileOpsTest, TheFaultInjectorFailsOnlyTheChosenCall) {
  test::FaultInjector faults;
  const auto a = dir_.write("a", "A");
  const auto b = dir_.write("b", "B");
  // The call number counts matching calls only. Reading a does not count, so the first read of b
  // succeeds, the second fails and the third succeeds again.
  faults.inject(test::Fault::on(FileOp::read_file).at(b.string()).on_call(2).with(EACCES));
  EXPECT_TRUE(file_ops().read_file(a).ok());
  EXPECT_TRUE(file_ops().read_file(b).ok());
  EXPECT_EQ(file_ops().read_file(b).error, std::errc::permission_denied);
  EXPECT_TRUE(file_ops().read_file(b).ok());

  faults.inject(test::Fault::on(FileOp::rename).renamed_to((dir_ / "c").string()).with(EXDEV));
  EXPECT_EQ(file_ops().rename(a, dir_ / "c"), std::errc::cross_device_link);
  // The injected failure left a where it was, so this rename still finds its source.
  EXPECT_FALSE(file_ops().rename(a, dir_ / "d"));

  // A failed close still releases the descriptor.
  faults.inject(test::Fault::on(FileOp::close).with(EIO));
  auto created = file_ops().create_exclusive(dir_ / "e");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(file_ops().close(created.value), std::errc::io_error);
  EXPECT_FALSE(created.value.is_open());

  const auto calls = faults.calls();
  // Four reads, two renames, one create and one close make eight, failed calls included. Index 2
  // is the second read of b, 4 the refused rename and 5 the one that went through.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_TRUE(calls[2].failed);
  EXPECT_EQ(calls[4].to, (dir_ / "c").string());
  EXPECT_FALSE(calls[5].failed);
}

}  // namespace
}  // namespace hub::os
