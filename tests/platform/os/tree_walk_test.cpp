#include "platform/os/tree_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/unique_fd.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::os {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

std::string kind_letter(FileKind kind) {
  switch (kind) {
    case FileKind::regular:
      return "f";
    case FileKind::directory:
      return "d";
    case FileKind::symlink:
      return "l";
    case FileKind::other:
      return "o";
  }
  return "?";
}

// Every entry of a walk as "relative kind[!error][#folder error][*]", the root as "."; "*" marks a folder
// with more entries than the walk could still take. The contents of the folder named `skip` are skipped.
std::vector<std::string> walk_all(const fs::path& root, TreeWalkOptions options = {},
                                  const std::string& skip = "") {
  std::vector<std::string> seen;
  TreeWalk walk(root, options);
  while (const TreeEntry* entry = walk.next()) {
    std::string text =
        (entry->relative.empty() ? "." : entry->relative) + " " + kind_letter(entry->status.kind);
    if (entry->error) text += "!" + std::to_string(entry->error.value());
    if (entry->folder_error) text += "#" + std::to_string(entry->folder_error.value());
    if (entry->too_many_entries) text += "*";
    seen.push_back(text);
    if (!skip.empty() && entry->relative == skip) walk.skip_children();
  }
  return seen;
}

class TreeWalkTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "Bundle.vst3";
};

TEST_F(TreeWalkTest, DepthFirstWithEachFolderSortedByBytesAndLinksNeverEntered) {
  dir_.write("Bundle.vst3/b/z", "z");
  dir_.write("Bundle.vst3/b/a", "a");
  dir_.write("Bundle.vst3/B", "upper before lower");
  dir_.write("Bundle.vst3/\xC3\xA9", "a byte above 127 sorts last");
  dir_.write("outside/secret", "never listed");
  fs::create_directory(root_ / "empty");
  fs::create_directory_symlink(dir_ / "outside", root_ / "c-link");
  ASSERT_EQ(::mkfifo((root_ / "d-fifo").c_str(), 0600), 0);

  EXPECT_EQ(walk_all(root_), (std::vector<std::string>{". d", "B f", "b d", "b/a f", "b/z f", "c-link l",
                                                       "d-fifo o", "empty d", "\xC3\xA9 f"}));
}

TEST_F(TreeWalkTest, TheRootIsTheFirstEntryWhateverItIs) {
  const auto file = dir_.write("single", "abc");
  TreeWalk walk(file);
  const TreeEntry* entry = walk.next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "single");
  EXPECT_EQ(entry->relative, "");
  EXPECT_EQ(entry->depth, 0u);
  EXPECT_EQ(entry->status.kind, FileKind::regular);
  EXPECT_EQ(entry->status.size, 3u);
  EXPECT_EQ(walk.next(), nullptr);

  fs::create_symlink(dir_ / "single", dir_ / "link");
  EXPECT_EQ(walk_all(dir_ / "link"), std::vector<std::string>{". l"});
  EXPECT_EQ(walk_all(dir_ / "missing"), std::vector<std::string>{". o!" + std::to_string(ENOENT)});
}

TEST_F(TreeWalkTest, AnEntrysOwnErrorIsReportedAndTheWalkGoesOn) {
  dir_.write("Bundle.vst3/a/one", "1");
  dir_.write("Bundle.vst3/b/two", "2");
  dir_.write("Bundle.vst3/c", "3");
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::status).at("*/Bundle.vst3/b").with(EACCES));
  faults.inject(Fault::on(FileOp::list_folder).at("*/Bundle.vst3/a").with(EIO));
  EXPECT_EQ(walk_all(root_), (std::vector<std::string>{". d", "a d#" + std::to_string(EIO),
                                                       "b o!" + std::to_string(EACCES), "c f"}));
  EXPECT_EQ(faults.count(FileOp::list_folder), 2u);  // the root and "a"; "b" had no status
}

TEST_F(TreeWalkTest, ASkippedFolderIsNotWalked) {
  dir_.write("Bundle.vst3/a/inner/deep", "x");
  dir_.write("Bundle.vst3/b", "y");
  TreeWalk walk(root_);
  std::vector<std::string> seen;
  while (const TreeEntry* entry = walk.next()) {
    seen.push_back(entry->relative);
    if (entry->name == "a") walk.skip_children();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b"}));
}

// The walk takes at most its most entries, the root included: a folder whose listing would take it past
// them is reported, its contents left out, and the walk goes on with what it may still take; a skipped
// folder's entries are given back.
TEST_F(TreeWalkTest, AFolderWithMoreEntriesThanTheWalkMayStillTakeIsLeftOut) {
  for (const char* name : {"a/1", "a/2", "a/3", "b", "c/x"})
    dir_.write(std::string("Bundle.vst3/") + name, "");
  const std::string over = "#" + std::to_string(EOVERFLOW) + "*";
  struct Case {
    std::size_t most;
    std::string skip;
    std::vector<std::string> seen;
    std::size_t statuses;  // the root's and those of the entries it listed, and none else
  };
  const std::vector<Case> cases = {
      {8, "", {". d", "a d", "a/1 f", "a/2 f", "a/3 f", "b f", "c d", "c/x f"}, 8},
      {7, "", {". d", "a d", "a/1 f", "a/2 f", "a/3 f", "b f", "c d" + over}, 7},
      {5, "", {". d", "a d" + over, "b f", "c d", "c/x f"}, 5},
      {3, "", {". d" + over}, 1},
      {0, "", {". d" + over}, 1},
      {7, "a", {". d", "a d", "b f", "c d", "c/x f"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("at most " + std::to_string(c.most) + (c.skip.empty() ? "" : ", skipping " + c.skip));
    FaultInjector faults;
    EXPECT_EQ(walk_all(root_, {.max_entries = c.most}, c.skip), c.seen);
    EXPECT_EQ(faults.count(FileOp::status), c.statuses);
  }
}

TEST_F(TreeWalkTest, FilesAreOpenedBesideTheirFolderAndNeverThroughALink) {
  dir_.write("Bundle.vst3/sub/file", "contents");
  dir_.write("elsewhere/file", "other");
  TreeWalk walk(root_);
  ASSERT_NE(walk.next(), nullptr);  // the root
  ASSERT_NE(walk.next(), nullptr);  // sub
  const TreeEntry* file = walk.next();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->relative, "sub/file");
  // The folder is swapped for a link after the walk opened it: the open stays in the folder it listed.
  fs::rename(root_ / "sub", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "sub");
  auto opened = walk.open_file();
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  char buffer[16] = {};
  auto got = read_some(opened.value, buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, got.value), "contents");

  // A file swapped for a link is refused at the open.
  fs::remove(dir_ / "moved" / "file");
  fs::create_symlink(dir_ / "elsewhere" / "file", dir_ / "moved" / "file");
  EXPECT_EQ(walk.open_file().error, std::errc::too_many_symbolic_link_levels);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A chain of `levels` folders named "d", each also holding a file "z" with its depth as content, which
// sorts after the folder: the walk comes back to every level after the levels below it.
fs::path make_chain(const TempDir& dir, int levels) {
  std::string at = "Chain.vst3";
  fs::create_directory(dir / at);
  for (int i = 1; i <= levels; ++i) {
    at += "/d";
    fs::create_directory(dir / at);
    dir.write(at + "/z", std::to_string(i));
  }
  return dir / "Chain.vst3";
}

// A comb walked to its end with every file opened, with as many folders open as the walk's option
// allows: each level is reopened on the way back up, at a cost of a few opens per level, not of its depth.
// The first few bytes of the file that the walk gave last, opened beside its folder; "" when it cannot be
// read (the test that expects a content then fails on it).
std::string first_bytes(const TreeWalk& walk) {
  auto opened = walk.open_file();
  EXPECT_TRUE(opened.ok()) << opened.error.message();
  if (!opened.ok()) return {};
  char buffer[8] = {};
  const auto got = read_some(opened.value, buffer, sizeof buffer);
  EXPECT_TRUE(got.ok());
  return got.ok() ? std::string(buffer, got.value) : std::string();
}

TEST_F(TreeWalkTest, AnyDepthIsWalkedWithBoundedDescriptorsAndFewReopensPerLevel) {
  // As deep as a path may name (PATH_MAX), so that the fixture can be written by paths.
  constexpr int levels = 1'900;
  const fs::path chain = make_chain(dir_, levels);
  for (const std::size_t folders : {max_open_folders, std::size_t{16}}) {
    SCOPED_TRACE(folders);
    const std::size_t before = open_descriptors();
    std::size_t most = 0;
    std::vector<std::string> contents;
    std::size_t entries = 0;
    TreeWalk walk(chain, {.max_open_folders = folders});
    while (const TreeEntry* entry = walk.next()) {
      ++entries;
      ASSERT_FALSE(entry->error) << entry->relative << ": " << entry->error.message();
      ASSERT_FALSE(entry->folder_error) << entry->relative << ": " << entry->folder_error.message();
      if (entries % 97 == 0) most = std::max(most, open_descriptors());
      if (entry->status.kind != FileKind::regular) continue;
      contents.push_back(first_bytes(walk));
    }
    EXPECT_EQ(entries, 1u + 2u * levels);
    // Depth first: the deepest file comes first, then each level's on the way back up.
    ASSERT_EQ(contents.size(), static_cast<std::size_t>(levels));
    for (int i = 0; i < levels; ++i)
      EXPECT_EQ(contents[static_cast<std::size_t>(i)], std::to_string(levels - i));
    // The folders, and the descriptor that counts them (/proc/self/fd).
    EXPECT_LE(most - before, folders + 1);
    EXPECT_EQ(open_descriptors(), before);
    // Each level is opened once on the way down; coming back up a level of depth d costs about log2(d) / 2
    // reopens, not d divided by the folders kept open.
    EXPECT_LE(walk.opened_folders(), 8u * levels);
  }
}

// Fewer folders than the checkpoints of the depth: the walk still gives every entry, reopening from further
// up, and never holds more than it was allowed.
TEST_F(TreeWalkTest, TooFewFoldersForTheCheckpointsStillWalkEveryEntry) {
  constexpr int levels = 200;
  const fs::path chain = make_chain(dir_, levels);
  for (const std::size_t folders : {std::size_t{0}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(folders);
    const std::size_t before = open_descriptors();
    std::size_t most = 0;
    std::vector<std::string> contents;
    TreeWalk walk(chain, {.max_open_folders = folders});
    while (const TreeEntry* entry = walk.next()) {
      ASSERT_FALSE(entry->error) << entry->relative << ": " << entry->error.message();
      most = std::max(most, open_descriptors());
      if (entry->status.kind != FileKind::regular) continue;
      contents.push_back(first_bytes(walk));
    }
    ASSERT_EQ(contents.size(), static_cast<std::size_t>(levels));
    for (int i = 0; i < levels; ++i)
      EXPECT_EQ(contents[static_cast<std::size_t>(i)], std::to_string(levels - i));
    // At least the root and the deepest level; the listing of /proc/self/fd holds one more.
    EXPECT_LE(most - before, std::max<std::size_t>(folders, 2) + 1);
  }
}

TEST_F(TreeWalkTest, AFolderPutInPlaceOfAClosedOneIsNotWalkedForIt) {
  const int levels = static_cast<int>(max_open_folders) + 20;
  const fs::path chain = make_chain(dir_, levels);
  TreeWalk walk(chain);
  const TreeEntry* entry = nullptr;
  while ((entry = walk.next()) != nullptr && entry->depth < static_cast<std::size_t>(levels)) {
  }
  ASSERT_NE(entry, nullptr);
  // At the bottom the walk has closed the levels near the top. The third is swapped for a copy of it:
  // the same names, another folder.
  const fs::path third = chain / "d/d/d";
  fs::rename(third, dir_ / "moved");
  fs::copy(dir_ / "moved", third, fs::copy_options::recursive);
  std::vector<std::string> lost;
  std::vector<std::string> read;
  while ((entry = walk.next()) != nullptr) {
    if (entry->error) {
      EXPECT_EQ(entry->error, std::errc::no_such_file_or_directory) << entry->relative;
      EXPECT_EQ(walk.open_file().error, entry->error);
      lost.push_back(entry->relative);
    } else if (entry->status.kind == FileKind::regular) {
      read.push_back(entry->relative);
    }
  }
  EXPECT_FALSE(lost.empty());
  // The levels above the swapped one are walked to their end.
  ASSERT_GE(read.size(), 2u);
  EXPECT_EQ(read[read.size() - 2], "d/d/z");
  EXPECT_EQ(read.back(), "d/z");
  EXPECT_EQ(std::count(lost.begin(), lost.end(), "d/d/d/z"), 1);
}

TEST(FileIo, OpensRefuseLinksUnlessAskedAndNeverHangOnAFifo) {
  TempDir dir;
  const auto file = dir.write("file", "abc");
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(open_for_reading(dir / "link").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(open_for_reading(dir / "link", Links::follow).ok());
  fs::create_directory_symlink(dir.path(), dir / "folder-link");
  EXPECT_EQ(open_folder(dir / "folder-link").error, std::errc::not_a_directory);  // Linux's answer here
  EXPECT_TRUE(open_folder(dir / "folder-link", Links::follow).ok());
  EXPECT_EQ(open_folder(file).error, std::errc::not_a_directory);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = open_for_reading(dir / "fifo");  // no writer: a blocking open would wait for ever
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(status_of(fifo.value).value.kind, FileKind::other);
  EXPECT_NE(::fcntl(fifo.value.fd(), F_GETFD) & FD_CLOEXEC, 0);

  auto opened = open_for_reading(file);
  ASSERT_TRUE(opened.ok());
  auto status = status_of(opened.value);
  EXPECT_EQ(status.value.kind, FileKind::regular);
  EXPECT_EQ(status.value.size, 3u);
}

TEST(UniqueFd, OwnsOneDescriptorAndReportsTheCloseError) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    UniqueFd moved = std::move(write_end);
    EXPECT_FALSE(write_end.is_open());
    EXPECT_EQ(moved.get(), fds[1]);
  }
  // The write end is closed: the read end sees the end of the pipe.
  char byte = 0;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
  EXPECT_FALSE(read_end.close());
  EXPECT_FALSE(read_end.is_open());
  EXPECT_EQ(read_end.close(), std::errc::bad_file_descriptor);
  EXPECT_EQ(UniqueFd(-5).get(), -1);
}

}  // namespace
}  // namespace hub::os
