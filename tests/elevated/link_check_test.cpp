// The link checks of the machine-wide folder: links above the folder are no concern of the installer
// (a Wine prefix on another disk, a linked home), links at and below it are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "elevated/manifest.h"
#include "elevated/plan_validation.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;

std::string why(const Result<void>& result) { return result.ok() ? "ok" : result.error(); }

// <temp>/disk/wine is the real prefix; <temp>/home/.wine links to it.
class LinkedPrefix : public ::testing::Test {
 public:
  LinkedPrefix() {
    fs::create_directories(real_common());
    fs::create_directories(temp / "home");
    fs::create_directory_symlink(temp / "disk" / "wine", temp / "home" / ".wine");
  }
  fs::path real_common() const {
    return temp / "disk" / "wine" / "drive_c" / "Program Files" / "Common Files";
  }
  fs::path linked_vst3() const {
    return temp / "home" / ".wine" / "drive_c" / "Program Files" / "Common Files" / "VST3";
  }

  test::TempDir temp;
};

TEST_F(LinkedPrefix, TheFolderResolvesToItsRealPlaceAndKeepsItsName) {
  auto resolved = resolve_ancestors(linked_vst3());
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, fs::canonical(real_common()) / "VST3");
  // A folder that is itself a link keeps its name: the check still sees the link.
  fs::create_directory_symlink(temp / "disk", real_common() / "VST3");
  auto linked = resolve_ancestors(linked_vst3());
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, fs::canonical(real_common()) / "VST3");
  EXPECT_EQ(why(check_no_links(*linked / "Ostrevan", *linked)), linked_path_sentence);
}

TEST_F(LinkedPrefix, LinksAreRefusedAtAndBelowTheTopOnly) {
  const fs::path top = *resolve_ancestors(linked_vst3());
  const fs::path vendor = top / "Ostrevan";
  const fs::path bundle = vendor / "GRANVEK.vst3";
  fs::create_directories(bundle / "Contents");
  fs::create_directories(temp / "elsewhere");
  struct Case {
    std::string name;
    fs::path path;
    fs::path top;
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {"below a resolved top", bundle / "Contents", top, "ok"},
      {"not there yet", vendor / "KRNQ.vst3" / "Contents", top, "ok"},
      {"the top itself", top, top, "ok"},
      // The link lies above the top as written: the ancestors of the top are trusted.
      {"above an unresolved top", linked_vst3() / "Ostrevan", linked_vst3(), "ok"},
      // Without a top (or outside it) the walk goes up to "/" and meets the prefix's link.
      {"the whole walk", linked_vst3() / "Ostrevan", "/", linked_path_sentence},
      {"outside the top", linked_vst3() / "Ostrevan", temp / "elsewhere", linked_path_sentence},
  };
  for (const Case& c : cases) EXPECT_EQ(why(check_no_links(c.path, c.top)), c.expected) << c.name;

  // A link below the top: at the vendor folder, and inside a bundle that is replaced.
  fs::create_directory_symlink(temp / "elsewhere", top / "Linked");
  EXPECT_EQ(why(check_no_links(top / "Linked" / "GRANVEK.vst3", top)), linked_path_sentence);
  fs::create_directory_symlink(temp / "elsewhere", bundle / "Contents" / "Resources");
  auto manifest = bundle_manifest(bundle, {}, top);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error(), linked_path_sentence);
  fs::remove(bundle / "Contents" / "Resources");
  // The same bundle, reached through the prefix's link, passes with the unresolved top and fails the
  // whole walk.
  EXPECT_TRUE(bundle_manifest(linked_vst3() / "Ostrevan" / "GRANVEK.vst3", {}, linked_vst3()).ok());
  auto whole = bundle_manifest(linked_vst3() / "Ostrevan" / "GRANVEK.vst3");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), linked_path_sentence);
}

}  // namespace
}  // namespace hub::elevated
