#include "platform/os/dir_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_injector.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub::os {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

// A link at any name of the way is refused, wherever it leads; missing folders are made on request.
TEST(OpenFolderFromRoot, RefusesALinkAnywhereAndMakesWhatIsMissing) {
  const TempDir temp;
  fs::create_directories(temp / "real/inner");
  fs::create_directory_symlink(temp / "real", temp / "link");
  EXPECT_EQ(open_folder_from_root(temp / "link/inner").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_folder_from_root(temp / "link").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_folder_from_root(temp / "real/missing").error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(open_folder_from_root("relative").error, std::errc::invalid_argument);

  auto made = open_folder_from_root(temp / "real/new/deeper", {.missing = MissingFolders::create});
  ASSERT_TRUE(made.ok()) << made.error.message();
  EXPECT_EQ(made.value.path(), temp / "real/new/deeper");
  EXPECT_TRUE(fs::is_directory(temp / "real/new/deeper"));
  EXPECT_EQ(open_folder_from_root(temp / "link/made", {.missing = MissingFolders::create}).error,
            std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(temp / "real/made"));
}

// The folder is swapped for a link once it is open: what is deleted is the tree below the open folder,
// never what the link leads to.
TEST(RemoveTreeAt, DeletesBelowTheOpenFolderWhateverHappensToItsName) {
  const TempDir temp;
  temp.write("keep/tree/a/b.txt", "keep");
  temp.write("root/tree/a/b.txt", "b");
  temp.write("root/tree/c.txt", "c");
  fs::create_directory_symlink(temp / "keep", temp / "root/tree/link");
  auto root = open_folder(temp / "root").value;
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::remove).on_call(1).running([&] {
    fs::rename(temp / "root", temp / "moved");
    fs::create_directory_symlink(temp / "keep", temp / "root");
  }));
  EXPECT_FALSE(remove_tree_at(root, "tree"));
  EXPECT_FALSE(fs::exists(temp / "moved/tree"));
  EXPECT_EQ(test::read_file(temp / "keep/tree/a/b.txt"), "keep");
  EXPECT_FALSE(remove_tree_at(root, "tree"));  // nothing there: success
}

// The invoking user is PKEXEC_UID when it is a plain decimal number, else the process's own.
TEST(InvokingUser, IsPkexecsNumberWhenItIsOneElseTheRealUser) {
  const auto own = static_cast<std::uint32_t>(::getuid());
  struct Case {
    std::optional<std::string> pkexec_uid;
    std::uint32_t expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, own}, {"1000", 1000}, {"0", 0},    {"", own},           {"+5", own},
      {"-1", own},         {"12a", own},   {" 7", own}, {"4294967295", own}, {"99999999999", own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkexec_uid.value_or("(unset)"));
    const test::ActingFor acting;
    if (c.pkexec_uid) {
      ::setenv("PKEXEC_UID", c.pkexec_uid->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
    EXPECT_EQ(invoking_user(), c.expected);
  }
}

// A folder holding an entry of another user keeps everything: nothing of it is deleted, and the
// deletion ends with the rule's error; the invoking user's own trees go.
TEST(RemoveTreeAt, DeletesNothingOfAnotherUser) {
  if (!test::runs_as_root()) GTEST_SKIP() << test::skipped(test::gives_files_away);
  const TempDir temp;
  const test::ActingFor acting(test::prefix_owner);
  temp.write("tree/mine.txt", "mine");
  temp.write("tree/carried/theirs/file.txt", "theirs");
  temp.write("tree/carried/also-mine.txt", "mine");
  test::give_to(temp / "tree", test::prefix_owner);
  test::give_to(temp / "tree/carried/theirs", test::other_user);
  const auto root = open_folder(temp.path()).value;
  EXPECT_EQ(remove_tree_at(root, "tree"), path_rule_error(PathRule::foreign_owner));
  EXPECT_EQ(test::read_file(temp / "tree/carried/theirs/file.txt"), "theirs");
  EXPECT_EQ(test::read_file(temp / "tree/carried/also-mine.txt"), "mine");
  fs::remove_all(temp / "tree/carried");
  EXPECT_FALSE(remove_tree_at(root, "tree"));
  EXPECT_FALSE(fs::exists(temp / "tree"));
}

}  // namespace
}  // namespace hub::os
