// The way from "/" to the machine-wide folder under the installer's rules: a link is followed only where
// the folder holding it is root's and closed to everyone else (a distribution's /home -> /var/home); a
// link of the prefix's owner, a folder of another user or one that others may change is refused, by the
// Hub's check (check_system_folder) and by the helper's open (os::open_folder_from_root) alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "elevated/manifest.h"
#include "elevated/plan_validation.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;

std::string why(const Result<void>& result) { return result.ok() ? "ok" : result.error(); }

// What the helper's open of `folder` says, in check_no_links' words: "ok" when it opened the very folder
// at `real`.
std::string helper_opens(const fs::path& folder, const fs::path& real) {
  auto opened = os::open_folder_from_root(folder, os::installer_path_rules());
  if (!opened.ok()) return path_error_text(opened.error);
  auto held = os::identity_of(opened.value);
  auto there = os::open_folder(real);
  if (!held.ok() || !there.ok()) return "unreadable";
  return held.value == os::identity_of(there.value).value ? "ok" : "another folder";
}

// <temp>/disk/wine is the real prefix, the user's; <temp>/home is the user's home.
class PrefixWay : public ::testing::Test {
 public:
  PrefixWay() {
    fs::create_directories(real_vst3());
    fs::create_directories(temp / "home");
    test::give_to_the_user(temp / "disk");
    test::give_to_the_user(temp / "home");
  }
  fs::path real_vst3() const { return temp / "disk/wine/drive_c/Program Files/Common Files/VST3"; }
  static fs::path vst3_in(const fs::path& prefix) {
    return prefix / "drive_c/Program Files/Common Files/VST3";
  }

  test::TempDir temp;  // as root, root's, mode 0700: only root may change it
  test::ActingFor user;
};

TEST_F(PrefixWay, OnlyLinksThatRootAloneCouldHaveMadeAreFollowed) {
  if (!test::runs_as_root()) GTEST_SKIP() << test::skipped(test::needs_roots_link);
  struct Case {
    std::string name;
    std::function<fs::path()> arrange;  // the prefix as WINEPREFIX names it
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {"the real prefix", [&] { return temp / "disk/wine"; }, "ok"},
      {"root's link in root's closed folder",
       [&] {
         fs::create_directory_symlink(temp / "disk", temp / "roots");
         return temp / "roots/wine";
       },
       "ok"},
      {"root's relative link through ..",
       [&] {
         fs::create_directories(temp / "var");
         fs::create_directory_symlink("../disk", temp / "var/up");
         return temp / "var/up/wine";
       },
       "ok"},
      {"the user's own link",
       [&] {
         test::link_as(test::prefix_owner, temp / "disk/wine", temp / "home/.wine");
         return temp / "home/.wine";
       },
       linked_path_sentence},
      {"root's link in a folder its group may change",
       [&] {
         fs::create_directories(temp / "shared");
         fs::create_directory_symlink(temp / "disk", temp / "shared/disk");
         fs::permissions(temp / "shared", fs::perms::owner_all | fs::perms::group_all);
         return temp / "shared/disk/wine";
       },
       open_to_others_sentence},
      {"root's link in a sticky folder anyone may write",
       [&] {
         fs::create_directories(temp / "tmpish");
         fs::create_directory_symlink(temp / "disk", temp / "tmpish/disk");
         fs::permissions(temp / "tmpish", fs::perms::all | fs::perms::sticky_bit);
         return temp / "tmpish/disk/wine";
       },
       linked_path_sentence},
      {"root's links in a loop",
       [&] {
         fs::create_directory_symlink(temp / "loop-b", temp / "loop-a");
         fs::create_directory_symlink(temp / "loop-a", temp / "loop-b");
         return temp / "loop-a/wine";
       },
       linked_path_sentence},
      {"a folder of another user on the way",
       [&] {
         fs::create_directories(temp / "theirs/wine");
         test::give_to(temp / "theirs", test::other_user);
         return temp / "theirs/wine";
       },
       foreign_owner_sentence},
      {"a folder of the user that anyone may change",
       [&] {
         fs::permissions(temp / "disk/wine/drive_c", fs::perms::all);
         return temp / "disk/wine";
       },
       open_to_others_sentence},
      {"the same folder with the sticky bit",
       [&] {
         fs::permissions(temp / "disk/wine/drive_c", fs::perms::all | fs::perms::sticky_bit);
         return temp / "disk/wine";
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = c.arrange();
    EXPECT_EQ(why(check_system_folder(vst3_in(prefix))), c.expected);
    EXPECT_EQ(helper_opens(vst3_in(prefix), real_vst3()), c.expected);
    fs::permissions(temp / "disk/wine/drive_c", fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
  }
}

// A folder the helper makes on the way is made under the same rules: root's, closed to others, and never
// through a link put in its place.
TEST_F(PrefixWay, MissingFoldersAreMadeUnderTheSameRules) {
  if (!test::runs_as_root())
    GTEST_SKIP() << test::skipped("needs root: the folders the helper makes are root's");
  fs::remove_all(temp / "disk/wine/drive_c/Program Files/Common Files");
  auto made = os::open_folder_from_root(real_vst3(), os::installer_path_rules(os::MissingFolders::create));
  ASSERT_TRUE(made.ok()) << made.error.message();
  auto status = os::status_of(made.value);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value.owner, 0u);
  EXPECT_EQ(status.value.permissions & 022u, 0u);

  fs::remove_all(temp / "disk/wine/drive_c/Program Files/Common Files");
  test::link_as(test::prefix_owner, temp / "home", temp / "disk/wine/drive_c/Program Files/Common Files");
  EXPECT_EQ(
      path_error_text(
          os::open_folder_from_root(real_vst3(), os::installer_path_rules(os::MissingFolders::create)).error),
      linked_path_sentence);
  EXPECT_FALSE(fs::exists(temp / "home/VST3"));
}

// The manifest of a bundle reached through the user's link is refused; through the real folder it passes.
TEST_F(PrefixWay, ABundleBelowTheUsersLinkIsRefused) {
  const fs::path bundle = real_vst3() / "Ostrevan/GRANVEK.vst3/Contents";
  fs::create_directories(bundle);
  test::give_to_the_user(temp / "disk");
  test::link_as(test::the_user(), temp / "disk/wine", temp / "home/.wine");
  EXPECT_TRUE(bundle_manifest(real_vst3() / "Ostrevan/GRANVEK.vst3").ok());
  auto linked = bundle_manifest(vst3_in(temp / "home/.wine") / "Ostrevan/GRANVEK.vst3");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), linked_path_sentence);
}

}  // namespace
}  // namespace hub::elevated
