/*
 * Checks how the VST3 folders are collected and ordered, how installed copies are found in them,
 * and how the two decide where a plugin is updated, installed or removed. The table-driven test
 * builds one machine state per case, then puts the same state to plugin_destination,
 * install_target and describe_destination, which must agree on a refusal but may differ on the
 * folder. The other tests cover the parts beneath: the folder list, path comparison, the
 * machine-wide check, display text and the Wine prefix. Environment variables, settings and copies
 * are set up before the query that depends on them, and a scoped replacement for the known folders
 * imitates a machine without a prefix.
 */
#include "engine/locations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_env.h"
#include "platform/os/known_folders.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

// A slug whose bundle name differs from it (a space), so every path shows that the display name is used.
constexpr std::string_view slug = "OSTREVANLAB";
// The slug has to be translated to this name before any path is built. A slug without a known
// product is used as its own bundle name, which the test of installed copies checks.
constexpr std::string_view bundle = "Ostrevan Lab.vst3";

// The machine as it is when no Wine prefix can be derived: no Common Files folder, and none of the
// folder variables that Wine would have given.
class NoPrefixFolders : public os::KnownFolders {
 public:
  // The machine-wide VST3 folder is derived from this one, so returning nothing here makes
  // system_vst3_folder() empty too.
  std::optional<fs::path> program_files_common_x64() const override { return std::nullopt; }
  std::optional<fs::path> folder_variable(std::string_view name) const override {
    // A string_view need not end in a NUL, which getenv requires, hence the copy into a string.
    const char* value = ::getenv(std::string(name).c_str());
    // A variable set to an empty text counts as unset; otherwise it would yield an empty path. The
    // null test has to come first, before the pointer is read.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
  }
};

// The folders a case refers to.
enum class Where { system, brand, user, user_brand, custom, custom_brand };

class LocationsTest : public ::testing::Test {
 protected:
  fs::path folder(Where where) const {
    // There is no default branch, so a compiler can warn when a new Where value has no folder.
    switch (where) {
      case Where::system:
        return machine_.system_folder();
      case Where::brand:
        return machine_.system_folder() / "Ostrevan";
      case Where::user:
        return machine_.user_folder();
      case Where::user_brand:
        return machine_.user_folder() / "Ostrevan";
      case Where::custom:
        return machine_.custom_folder();
      case Where::custom_brand:
        return machine_.custom_folder() / "Ostrevan";
    }
    // Reached only with a value outside the enumeration; it gives the function a result on that
    // path too.
    return {};
  }
  fs::path bundle_in(Where where) const { return folder(where) / bundle; }
  void make_copy(Where where) const { fs::create_directories(bundle_in(where) / "Contents"); }
  AppData app() const { return machine_.app(); }

  // Tests get a new fixture each, and so do the cases of the table, so copies and settings do not
  // carry over.
  test::Machine machine_;
};

// What a case expects of plugin_destination and install_target: a folder of the bundle, or a sentence.
enum class Refusal { none, multiple, already_installed, no_folder };

// One row of the table. The defaults stand for a machine with the machine-wide folder, no custom
// folder and no copies, so a row names just what differs. Designated initialisers must follow the
// declaration order, so moving a field here breaks rows that use it.
struct DestinationCase {
  std::string name{};
  bool custom = false;
  bool system_available = true;
  // The order matters: the expected text for several copies is built by walking this list, and the
  // text for a single misplaced copy uses its first entry.
  std::vector<Where> copies{};  // in known-folder order
  Refusal refusal = Refusal::none;
  // The bundle that exists now, or the place for a new one if there is none. Uninstalling works on
  // this.
  Where destination = Where::brand;  // when not refused
  // Where an install or update puts the bundle. It differs from destination only for a copy lying
  // directly in the machine-wide folder.
  Where target = Where::brand;
  // Describes target, not destination, and is looked at only when the case is not refused.
  bool target_is_system = false;
};

class DestinationTest : public LocationsTest, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(DestinationTest, ChoosesTheBundleAndDescribesItsFolder) {
  const DestinationCase& c = GetParam();
  NoPrefixFolders no_prefix;
  // Optional, so the replacement is active only in the cases that ask for it. Being declared after
  // no_prefix, it is destroyed first and never outlives the object it refers to.
  std::optional<os::ScopedKnownFolders> unavailable;
  if (!c.system_available) unavailable.emplace(no_prefix);
  if (c.custom) machine_.select_custom_folder();
  for (Where where : c.copies) make_copy(where);

  const Request install{.slug = std::string(slug), .name = "Ostrevan Lab", .formats = {"vst3"}};
  // Has no formats, yet a folder is expected for it below: the format filter does not apply to an
  // uninstall.
  const Request uninstall{.slug = std::string(slug), .name = "Ostrevan Lab", .action = Action::uninstall};

  // The four questions are asked of the same state before anything is checked, so their answers
  // can be compared directly.
  const auto destination = plugin_destination(app(), slug);
  const auto target = install_target(app(), slug);
  const auto described = describe_destination(app(), install);
  const auto described_removal = describe_destination(app(), uninstall);

  if (c.refusal != Refusal::none) {
    std::string expected;
    if (c.refusal == Refusal::multiple) {
      expected = "Multiple copies of OSTREVANLAB were found: ";
      // For copies in brand and user this gives the brand bundle, "; ", then the user bundle: a
      // separator precedes every entry but the first.
      for (std::size_t i = 0; i < c.copies.size(); ++i) {
        expected += (i == 0 ? "" : "; ") + bundle_in(c.copies[i]).string();
      }
      expected += ". Choose which copy to keep before updating or uninstalling.";
    } else if (c.refusal == Refusal::already_installed) {
      expected =
          "OSTREVANLAB is already installed at " + bundle_in(c.copies.front()).string() +
          ". Select that folder to update this copy; changing the default does not move existing files.";
    } else {
      expected = "No VST3 folder is configured";
    }
    // A refusal has to read the same from all four calls, so the user gets one explanation whether
    // the plugin is being described, installed or removed.
    ASSERT_FALSE(destination.ok());
    EXPECT_EQ(destination.error(), expected);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error(), expected);
    ASSERT_FALSE(described.ok());
    EXPECT_EQ(described.error(), expected);
    ASSERT_FALSE(described_removal.ok());
    EXPECT_EQ(described_removal.error(), expected);
    return;
  }
  ASSERT_TRUE(destination.ok()) << destination.error();
  EXPECT_EQ(*destination, bundle_in(c.destination));
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(*target, bundle_in(c.target));
  ASSERT_TRUE(described.ok()) << described.error();
  // An install is described by its target and a removal by its destination. For the legacy copy,
  // the install text names the brand subfolder while the removal text names the machine-wide
  // folder that still holds the bundle. Both show the folder without the bundle name.
  EXPECT_EQ(*described, "VST3: " + folder(c.target).string());
  ASSERT_TRUE(described_removal.ok()) << described_removal.error();
  EXPECT_EQ(*described_removal, "VST3: " + folder(c.destination).string());
  EXPECT_EQ(is_system_location(*target), c.target_is_system);
}

// The rows follow a few rules. Two or more copies are refused wherever they lie. With a custom
// folder, a single copy is accepted only in that folder or its brand subfolder. Without one, a
// copy is updated in place, except that one directly in the machine-wide folder moves into the
// brand subfolder. With no copy, the custom folder wins over the default, and having neither is
// refused. The last argument turns each row's name into the test's name, so names must be unique
// and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationTest,
    ::testing::Values(DestinationCase{.name = "DefaultGoesToTheBrandSubfolder",
                                      .destination = Where::brand,
                                      .target = Where::brand,
                                      .target_is_system = true},
                      DestinationCase{.name = "LegacyCopyInTheMachineWideFolderMovesIntoTheSubfolder",
                                      .copies = {Where::system},
                                      .destination = Where::system,
                                      .target = Where::brand,
                                      .target_is_system = true},
                      DestinationCase{.name = "CopyInTheBrandSubfolderStays",
                                      .copies = {Where::brand},
                                      .destination = Where::brand,
                                      .target = Where::brand,
                                      .target_is_system = true},
                      DestinationCase{.name = "PerUserCopyIsUpdatedWhereItIs",
                                      .copies = {Where::user},
                                      .destination = Where::user,
                                      .target = Where::user},
                      DestinationCase{.name = "PerUserBrandCopyIsUpdatedWhereItIs",
                                      .copies = {Where::user_brand},
                                      .destination = Where::user_brand,
                                      .target = Where::user_brand},
                      DestinationCase{.name = "CustomFolderTakesANewInstallDirectly",
                                      .custom = true,
                                      .destination = Where::custom,
                                      .target = Where::custom},
                      DestinationCase{.name = "CustomFolderAcceptsItsOwnCopy",
                                      .custom = true,
                                      .copies = {Where::custom},
                                      .destination = Where::custom,
                                      .target = Where::custom},
                      DestinationCase{.name = "CustomFolderAcceptsACopyInItsBrandSubfolder",
                                      .custom = true,
                                      .copies = {Where::custom_brand},
                                      .destination = Where::custom_brand,
                                      .target = Where::custom_brand},
                      DestinationCase{.name = "CustomFolderRefusesAPerUserCopy",
                                      .custom = true,
                                      .copies = {Where::user},
                                      .refusal = Refusal::already_installed},
                      DestinationCase{.name = "CustomFolderRefusesALegacyMachineWideCopy",
                                      .custom = true,
                                      .copies = {Where::system},
                                      .refusal = Refusal::already_installed},
                      DestinationCase{.name = "CopiesInTwoFoldersAreListedInKnownFolderOrder",
                                      .copies = {Where::brand, Where::user},
                                      .refusal = Refusal::multiple},
                      DestinationCase{.name = "CopiesInCustomAndSystemFolders",
                                      .custom = true,
                                      .copies = {Where::custom, Where::system, Where::user_brand},
                                      .refusal = Refusal::multiple},
                      DestinationCase{.name = "NoMachineWideFolderAndNothingElse",
                                      .system_available = false,
                                      .refusal = Refusal::no_folder},
                      DestinationCase{.name = "NoMachineWideFolderUpdatesAPerUserCopy",
                                      .system_available = false,
                                      .copies = {Where::user},
                                      .destination = Where::user,
                                      .target = Where::user},
                      DestinationCase{.name = "NoMachineWideFolderWithACustomFolder",
                                      .custom = true,
                                      .system_available = false,
                                      .destination = Where::custom,
                                      .target = Where::custom}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocationsTest, KnownFoldersKeepTheirOrderAndDropRepeatedPlaces) {
  machine_.select_custom_folder();
  const fs::path w6432 = machine_.root() / "w6432";
  // Points away from the machine-wide folder on purpose, so this variable adds two new entries at
  // the end of the list instead of dropping out as a repeat.
  machine_.env().set("CommonProgramW6432", w6432.string());
  // The usual 64-bit machine: CommonProgramFiles is the machine-wide folder's parent, with a trailing
  // separator, and drops out.
  machine_.env().set("CommonProgramFiles", machine_.system_folder().parent_path().string() + "/");

  // The folder where a new install would go comes first: the custom one, then the default brand
  // subfolder. The custom brand subfolder follows only after the machine-wide folder. From there
  // on, each brand subfolder stands before the folder that contains it.
  const std::vector<fs::path> expected = {
      folder(Where::custom),       folder(Where::brand),
      folder(Where::system),       folder(Where::custom_brand),
      folder(Where::user_brand),   folder(Where::user),
      w6432 / "VST3" / "Ostrevan", w6432 / "VST3",
  };
  EXPECT_EQ(known_vst3_folders(app()), expected);
  // Tagging keeps the order and the number of entries and gives each the format tag "vst3".
  const auto tagged = tag_vst3_paths(expected);
  ASSERT_EQ(tagged.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tagged[i], (TaggedFolder{expected[i], "vst3"}));
  }
}

// A hand-edited install folder that is relative (it would follow the Hub's working folder) or holds a
// NUL (the system calls would cut it there) is no folder: everything works on the default one.
TEST_F(LocationsTest, AStoredFolderThatIsNotAnAbsolutePathIsNotUsed) {
  const std::string stored_texts[] = {R"("relprobe/dir")", R"("relprobe")",
                                      "\"" + machine_.custom_folder().string() + "\\u0000/x\""};
  const std::vector<fs::path> defaults = {folder(Where::brand), folder(Where::system),
                                          folder(Where::user_brand), folder(Where::user)};
  for (const auto& stored : stored_texts) {
    SCOPED_TRACE(stored);
    // The temporary stream is closed at the end of this statement, so the queries below read a
    // complete file. Each round overwrites the text of the one before.
    std::ofstream(*settings_path(app())) << R"({"vst3_dir": )" << stored << "}";
    // Neither the stored folder nor a brand subfolder of it may appear, which leaves the four
    // default places.
    EXPECT_EQ(known_vst3_folders(app()), defaults);
    EXPECT_EQ(plugin_destination(app(), slug).value(), bundle_in(Where::brand));
    EXPECT_EQ(install_target(app(), slug).value(), bundle_in(Where::brand));
    EXPECT_EQ(describe_destination(app(), Request{.slug = std::string(slug), .formats = {"vst3"}}).value(),
              "VST3: " + folder(Where::brand).string());
    EXPECT_TRUE(is_system_location(install_target(app(), slug).value()));
  }
}

TEST_F(LocationsTest, UnsetVariablesTakeWhatWineGivesAndCoincideWithTheMachineWideFolder) {
  // With the variable gone, the per-user folder has to be worked out from the Wine prefix and the
  // user name, which is why USER is fixed on the next line.
  machine_.env().set("LOCALAPPDATA", std::nullopt);
  machine_.env().set("USER", "tester");
  const fs::path wine_local =
      machine_.root() / "wine/drive_c/users/tester/AppData/Local/Programs/Common/VST3";
  // Just four entries: the folders that come from the Common Files variables fall on the
  // machine-wide one and are dropped.
  const std::vector<fs::path> expected = {folder(Where::brand), folder(Where::system),
                                          wine_local / "Ostrevan", wine_local};
  EXPECT_EQ(known_vst3_folders(app()), expected);
}

TEST_F(LocationsTest, WithoutAMachineWideFolderNothingIsASystemLocation) {
  NoPrefixFolders no_prefix;
  os::ScopedKnownFolders unavailable(no_prefix);
  EXPECT_EQ(system_vst3_folder(), std::nullopt);
  // These paths would be system locations on an ordinary machine. With no machine-wide folder
  // there is nothing to compare them with, so the answer is no, not an error.
  EXPECT_FALSE(is_system_location(bundle_in(Where::brand)));
  EXPECT_FALSE(is_system_location(bundle_in(Where::system)));
  // The list shrinks to the per-user pair and holds no empty path in place of the missing folder.
  EXPECT_EQ(known_vst3_folders(app()),
            (std::vector<fs::path>{folder(Where::user_brand), folder(Where::user)}));
}

TEST_F(LocationsTest, SystemLocationIsTheMachineWideFolderOrItsBrandSubfolderOnly) {
  struct Case {
    fs::path bundle;
    bool expected;
  };
  const fs::path system = machine_.system_folder();
  // What counts is the bundle's direct parent, which must be the machine-wide folder or its brand
  // subfolder. That is why a bundle one level deeper fails, and why the folder itself fails: its
  // own parent is neither of the two.
  const Case cases[] = {
      {system / "X.vst3", true},
      {system / "Ostrevan" / "X.vst3", true},
      {system / "Ostrevan" / "Deeper" / "X.vst3", false},
      {system / "Other" / "X.vst3", false},
      {system, false},  // its parent is Common Files
      {machine_.user_folder() / "X.vst3", false},
      {"X.vst3", false},  // no parent
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_location(c.bundle), c.expected) << c.bundle;
  // Through a link: the same place, so the same answer.
  fs::create_directories(system / "Ostrevan");
  // The bundle is never created, only the folder that the link leads to, so the match has to come
  // from resolving the parent.
  fs::create_directory_symlink(system / "Ostrevan", machine_.root() / "link");
  EXPECT_TRUE(is_system_location(machine_.root() / "link" / "X.vst3"));
}

TEST_F(LocationsTest, SamePathComparesCanonicalFormsThenExactText) {
  const fs::path real = machine_.root() / "real";
  // The subfolder must exist for the case with "..", as a path can be resolved through it only
  // when it is on disk.
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, machine_.root() / "alias");
  struct Case {
    fs::path a;
    fs::path b;
    bool expected;
  };
  // When both paths exist, their resolved forms are compared, so links and ".." do not matter.
  // Otherwise the texts are compared after trailing separators are dropped. Both kinds of slash
  // count at the end, but a backslash inside a path is an ordinary character on Linux, so
  // /no\such\Folder stays different.
  const Case cases[] = {
      {real, machine_.root() / "alias", true},
      {real / "sub", machine_.root() / "alias" / "sub", true},
      {real / "sub" / "..", real, true},
      {real, real / "sub", false},
      // Neither exists: the texts decide.
      {"/no/such/Folder", "/no/such/Folder/", true},
      {"/no/such/Folder", "/no/such/Folder\\", true},
      {"/no/such/Folder//", "/no/such/Folder", true},
      {"/no/such/Folder", "/no/such/folder", false},  // Linux paths are case-sensitive
      {"/no/such/Folder", "/no\\such\\Folder", false},
      {"/no/such/./Folder", "/no/such/Folder", false},  // no normalisation of the text
      // Only one exists: the texts decide too.
      {real, real.string() + "/", true},
      {real, "/no/such/real", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST_F(LocationsTest, CopiesAreWhatAMetadataQueryFindsFollowingLinks) {
  // Neither an output stream nor a symlink call creates parent folders, so they have to be there
  // first.
  fs::create_directories(folder(Where::brand));
  fs::create_directories(folder(Where::user));
  fs::create_directories(folder(Where::user_brand));
  // A file of the bundle's name counts, a link to a folder counts, a broken link does not.
  { std::ofstream(bundle_in(Where::brand)) << "not a folder"; }
  fs::create_directories(machine_.root() / "elsewhere.vst3");
  fs::create_directory_symlink(machine_.root() / "elsewhere.vst3", bundle_in(Where::user));
  // Creating a link to a missing target succeeds; it is the lookup that follows the link and finds
  // nothing.
  fs::create_symlink(machine_.root() / "missing.vst3", bundle_in(Where::user_brand));

  // The per-user brand subfolder comes before the plain per-user folder in the search order, but
  // its broken link is skipped, so two copies remain.
  EXPECT_EQ(installed_bundle_copies(app(), slug),
            (std::vector<fs::path>{bundle_in(Where::brand), bundle_in(Where::user)}));
  // An unknown slug is its own bundle name.
  fs::create_directories(folder(Where::user) / "NOTAPRODUCT.vst3");
  EXPECT_EQ(installed_bundle_copies(app(), "NOTAPRODUCT"),
            (std::vector<fs::path>{folder(Where::user) / "NOTAPRODUCT.vst3"}));
}

TEST_F(LocationsTest, DescribeDestinationIsEmptyWithoutTheVst3Format) {
  // Uninstall is missing from this list because its description does not depend on the formats.
  for (const auto action : {Action::install, Action::update, Action::repair}) {
    const Request request{
        .slug = std::string(slug), .name = "Ostrevan Lab", .action = action, .formats = {"au"}};
    const auto described = describe_destination(app(), request);
    // A request without the VST3 format is a success with an empty text, so a caller must not take
    // empty for failure.
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(*described, "");
  }
  // Case counts: "VST3" is not the format tag.
  const Request upper{.slug = std::string(slug), .name = "Ostrevan Lab", .formats = {"VST3"}};
  EXPECT_EQ(describe_destination(app(), upper).value(), "");
}

TEST_F(LocationsTest, DisplayFormReplacesBytesThatAreNotUtf8) {
  // C3 A9 is a valid two-byte character and has to pass through unchanged.
  EXPECT_EQ(display_path(fs::path("/plugins/Caf\xC3\xA9")), "/plugins/Caf\xC3\xA9");
  // FF cannot occur in UTF-8. It becomes EF BF BD, the encoding of the replacement character
  // U+FFFD, so the result is fit for display but no longer names the file.
  EXPECT_EQ(display_path(fs::path("/plugins/bad\xFF")), "/plugins/bad\xEF\xBF\xBD");
}

TEST(WinePrefix, ComesFromWineprefixElseHome) {
  // Uses no test machine, so the variables are set directly, and each step below builds on what
  // the earlier ones left.
  test::ScopedEnv env;
  env.set("WINEPREFIX", "/prefixes/one");
  EXPECT_EQ(os::wine_prefix(), fs::path("/prefixes/one"));
  EXPECT_EQ(os::known_folders().program_files_common_x64(),
            fs::path("/prefixes/one/drive_c/Program Files/Common Files"));
  env.set("WINEPREFIX", "relative/prefix");  // Wine refuses a relative prefix
  EXPECT_EQ(os::wine_prefix(), std::nullopt);
  env.set("WINEPREFIX", std::nullopt);
  env.set("HOME", "/home/someone");
  // HOME gets /.wine appended, whereas WINEPREFIX is itself the prefix.
  EXPECT_EQ(os::wine_prefix(), fs::path("/home/someone/.wine"));
  env.set("HOME", std::nullopt);
  EXPECT_EQ(os::wine_prefix(), std::nullopt);
  // The machine-wide folder is derived from the prefix, so it vanishes along with it.
  EXPECT_EQ(system_vst3_folder(), std::nullopt);
  env.set("CommonProgramFiles", std::nullopt);
  // Relies on the prefix being gone already: with one, Wine's usual value would stand in for the
  // unset variable.
  EXPECT_EQ(os::known_folders().folder_variable("CommonProgramFiles"), std::nullopt);
  env.set("CommonProgramFiles", "C:\\Program Files\\Common Files");  // as set: used unchanged
  // A Windows-style value is handed back as it is and is not mapped to a place under drive_c, even
  // though it does not name a Linux folder.
  EXPECT_EQ(os::known_folders().folder_variable("CommonProgramFiles"),
            fs::path("C:\\Program Files\\Common Files"));
}

}  // namespace
}  // namespace hub::engine
