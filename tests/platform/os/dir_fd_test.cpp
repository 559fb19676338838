#include "platform/os/dir_fd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fault_injector.h"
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

  auto made = open_folder_from_root(temp / "real/new/deeper", MissingFolders::create);
  ASSERT_TRUE(made.ok()) << made.error.message();
  EXPECT_EQ(made.value.path(), temp / "real/new/deeper");
  EXPECT_TRUE(fs::is_directory(temp / "real/new/deeper"));
  EXPECT_EQ(open_folder_from_root(temp / "link/made", MissingFolders::create).error,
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

}  // namespace
}  // namespace hub::os
