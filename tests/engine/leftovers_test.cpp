/*
 * Exercises the settling that runs over what an interrupted install, removal or save leaves on the
 * disk: hidden stage and backup copies, download folders, temp files and the note of a pending
 * commit. Nearly every test builds a disk state in a temp folder, calls one settle function with a
 * Log's sink, and then compares what is left. The evidence is the sorted names in the folder, the
 * marker text in a bundle's executable, the installed records and the number of log lines. The
 * note tests also depend on order: the records are saved and the note taken before the disk is
 * brought to the state being settled.
 */
#include "engine/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/leftovers.h"
#include "engine/commit_journal.h"
#include "engine/engine_env.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/os/file_io.h"
#include "platform/os/file_lock.h"
#include "support/temp_dir.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The parent folders are made first, since an ofstream does not create them. Binary mode keeps the
// bytes exactly as given, which the digest and the byte for byte comparisons below rely on. The
// stream is a temporary, so the file is closed before the next statement reads or renames it.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// GRANVEK's bundle under any name (its own, or a sibling's), its executable holding `marker`.
void make_bundle(const fs::path& bundle, const std::string& marker) {
  // The inner file keeps this name whatever the folder is called, so renaming a stage or backup
  // folder to GRANVEK.vst3 gives a whole bundle without touching its contents.
  write(bundle / "Contents/x86_64-win/GRANVEK.vst3", marker);
}

// The marker of the bundle at `bundle`, "" when there is none.
std::string marker_of(const fs::path& bundle) {
  const auto executable = bundle_executable_path(bundle);
  // A bundle whose executable is gone reads the same as no bundle, and so does a plain file under
  // the bundle's name. A marker must therefore never be empty, or it could not be told from a
  // missing bundle.
  if (!executable || !fs::exists(*executable)) return "";
  return test::read_file(*executable);
}

// A directory iterator gives its entries in no fixed order, hence the sort. Expected lists must be
// written in byte order: a leading dot comes before capitals, and capitals before small letters,
// as in ".Other.vst3.stage-1-2-3", "Other.vst3", "notes.txt". Hidden names are included,
// subfolders are not entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Log {
  std::vector<std::string> lines;
  // The returned function holds a pointer to this Log, so the Log must stay alive and in place for
  // as long as the sink may be called.
  LeftoverLog sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(Leftovers, OnlyTheHubsOwnSiblingNamesAreTakenApart) {
  struct Case {
    std::string name;
    std::optional<HiddenSibling> expected;
  };
  // A name is a dot, a bundle name ending in .vst3, then .stage- or .backup- and an id of three
  // runs. The last such ending counts: ".My.vst3.backup-1-2-3.vst3.stage-4-5-6" is a stage with id
  // 4-5-6 of the bundle "My.vst3.backup-1-2-3.vst3", not a backup of "My.vst3".
  const std::vector<Case> cases = {
      {".GRANVEK.vst3.stage-12-345-6", HiddenSibling{"GRANVEK.vst3", false, "12-345-6"}},
      {".GRANVEK.vst3.backup-12-0-0", HiddenSibling{"GRANVEK.vst3", true, "12-0-0"}},
      {".A b.vst3.backup-1-2-3", HiddenSibling{"A b.vst3", true, "1-2-3"}},
      {".My.vst3.backup-1-2-3.vst3.stage-4-5-6", HiddenSibling{"My.vst3.backup-1-2-3.vst3", false, "4-5-6"}},
      {"GRANVEK.vst3.backup-1-2-3", std::nullopt},   // no leading dot
      {".GRANVEK.vst3.backup-1-2", std::nullopt},    // two runs
      {".GRANVEK.vst3.backup-1-2-x", std::nullopt},  // not digits
      {".GRANVEK.vst3.backup-1-2-3-4", std::nullopt},
      {".GRANVEK.vst3.backup-", std::nullopt},
      {".GRANVEK.vst2.backup-1-2-3", std::nullopt},  // not a VST3 bundle's
      {"..vst3.stage-1-2-3", std::nullopt},          // no bundle name
      {".GRANVEK.vst3.old-1-2-3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_hidden_sibling(c.name);
    // This has to be an ASSERT: the lines below dereference both optionals, so a mismatch must
    // stop the test. Once it passes, an empty `parsed` means that none was expected either.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->bundle, c.expected->bundle);
    EXPECT_EQ(parsed->backup, c.expected->backup);
    EXPECT_EQ(parsed->id, c.expected->id);
  }
}

TEST(Leftovers, AUniqueIdHasThreeRunsOfDigits) {
  EXPECT_TRUE(is_unique_id_form("1-2-3"));
  // The last run is the largest unsigned 64-bit number, so an id at the top of that range still
  // has to pass. The refused forms below cover an empty run at the start, middle and end, a
  // letter, a trailing space and a fourth run.
  EXPECT_TRUE(is_unique_id_form("4242-0-18446744073709551615"));
  for (const char* id : {"", "1-2", "1--3", "-1-2-3", "1-2-3-", "a-2-3", "1-2-3 ", "1-2-3-4"}) {
    EXPECT_FALSE(is_unique_id_form(id)) << id;
  }
}

// One plugin folder before the settling, and what it holds after.
TEST(Leftovers, ALoneBackupGoesBackAndEveryOtherHiddenCopyGoes) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> bundles;  // name, marker ("" : a plain file)
    std::vector<std::string> expected;                         // names left
    std::string marker;                                        // of GRANVEK.vst3 afterwards
    std::size_t log_lines = 0;
  };
  // Where two backups compete, 7-200-0 wins over 9-100-1 although its first run is smaller, and
  // 9-100-2 wins over 9-100-1 where only the last run differs. GRANVEK and KRNQ are settled even
  // when no bundle stands beside the hidden copy, while Lone and Other are left alone although
  // their names have the right form.
  const std::vector<Case> cases = {
      {"a lone backup and a stage",
       {{".GRANVEK.vst3.backup-9-100-1", "old"}, {".GRANVEK.vst3.stage-9-100-1", "new"}},
       {"GRANVEK.vst3"},
       "old"},
      {"two lone backups: the newest goes back",
       {{".GRANVEK.vst3.backup-9-100-1", "older"}, {".GRANVEK.vst3.backup-7-200-0", "newer"}},
       {"GRANVEK.vst3"},
       "newer"},
      {"a backup beside the bundle: the change was cut off before its commit and is undone",
       {{"GRANVEK.vst3", "new"}, {".GRANVEK.vst3.backup-9-100-1", "old"}},
       {"GRANVEK.vst3"},
       "old"},
      {"two backups beside the bundle: the newest goes back",
       {{"GRANVEK.vst3", "new"},
        {".GRANVEK.vst3.backup-9-100-1", "older"},
        {".GRANVEK.vst3.backup-9-100-2", "old"}},
       {"GRANVEK.vst3"},
       "old"},
      {"another maker's hidden copies stay, whatever they look like",
       {{".Lone.vst3.backup-1-2-3", "lone"},
        {"Other.vst3", "other"},
        {".Other.vst3.backup-1-2-3", "old other"},
        {".Other.vst3.stage-1-2-3", "half other"}},
       {".Lone.vst3.backup-1-2-3", ".Other.vst3.backup-1-2-3", ".Other.vst3.stage-1-2-3", "Other.vst3"},
       ""},
      {"a stage beside the bundle, another product's lone backup",
       {{"GRANVEK.vst3", "new"}, {".GRANVEK.vst3.stage-9-100-1", "half"}, {".KRNQ.vst3.backup-9-1-1", "k"}},
       {"GRANVEK.vst3", "KRNQ.vst3"},
       "new"},
      {"names the Hub does not make stay",
       {{".GRANVEK.vst3.backup-old", "x"}, {"notes.txt", ""}, {".GRANVEK.vst3.old-1-2-3", "x"}},
       {".GRANVEK.vst3.backup-old", ".GRANVEK.vst3.old-1-2-3", "notes.txt"},
       ""},
      {"a file under the bundle's name: its backups stay, with a line",
       {{"GRANVEK.vst3", ""}, {".GRANVEK.vst3.backup-9-100-1", "old"}},
       {".GRANVEK.vst3.backup-9-100-1", "GRANVEK.vst3"},
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a temp folder of its own, so nothing a former case left can change the names
    // compared below.
    TempDir home;
    const fs::path plugins = home / "plugins";
    fs::create_directories(plugins);
    for (const auto& [name, marker] : c.bundles) {
      // A plain file under the bundle's own name is what blocks a backup from going back in the
      // last case.
      if (marker.empty()) {
        write(plugins / name, "not a bundle");
      } else {
        make_bundle(plugins / name, marker);
      }
    }
    auto folder = os::open_folder(plugins, os::Links::follow);
    ASSERT_TRUE(folder.ok());
    Log log;
    settle_bundle_siblings(folder.value, log.sink());
    EXPECT_EQ(names_in(plugins), c.expected);
    EXPECT_EQ(marker_of(plugins / "GRANVEK.vst3"), c.marker);
    // Names that are not the Hub's to settle are passed over without a line. Only the backup held
    // up by a plain file is reported, so a stray line in another case fails here.
    EXPECT_EQ(log.lines.size(), c.log_lines);
  }
}

TEST(Leftovers, ALinkUnderASiblingsNameIsLeftAndNeverFollowed) {
  TempDir home;
  const fs::path plugins = home / "plugins";
  make_bundle(home / "elsewhere" / "GRANVEK.vst3", "kept");
  fs::create_directories(plugins);
  // The link has a stage's name, and a real folder of that name would be deleted. Deleting through
  // the link would empty the bundle it points to, so the test checks both the link and its target.
  fs::create_directory_symlink(home / "elsewhere" / "GRANVEK.vst3", plugins / ".GRANVEK.vst3.stage-1-2-3");
  auto folder = os::open_folder(plugins, os::Links::follow);
  ASSERT_TRUE(folder.ok());
  Log log;
  settle_bundle_siblings(folder.value, log.sink());
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{".GRANVEK.vst3.stage-1-2-3"});
  EXPECT_EQ(marker_of(home / "elsewhere" / "GRANVEK.vst3"), "kept");
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(Leftovers, ADownloadFolderIsDeletedOnlyWhenNoRunningHubHoldsIt) {
  TempDir home;
  const fs::path temp = home / "tmp";
  const fs::path held = temp / "ostvhub_dl_GRANVEK-1-2-3";
  // The product's part has a hyphen of its own, so the id can only be found from the end: in
  // "KR-NQ-4-5-6" the last three runs, 4-5-6, are the id and "KR-NQ" is what stands before them.
  const fs::path left = temp / "ostvhub_dl_KR-NQ-4-5-6";
  write(held / "GRANVEK.vst3" / "file", "x");
  write(left / "KR-NQ.vst3" / "file", "y");
  write(temp / "ostvhub_dl_FILE-7-8-9", "a file");
  write(temp / "ostvhub_dl_ODD-x" / "file", "not an id");
  write(temp / "other" / "file", "not ours");
  auto opened = os::open_folder(held, os::Links::refuse);
  ASSERT_TRUE(opened.ok());
  // The descriptor is released from `opened` so that it has one owner, the lock. `lock` has to
  // stay in scope until the settling is done, for it plays the part of the running Hub that still
  // uses the folder.
  auto lock = os::try_lock_descriptor(os::UniqueFd(opened.value.release()));
  ASSERT_TRUE(std::holds_alternative<os::FileLock>(lock));
  Log log;
  settle_download_folders(temp, log.sink());
  EXPECT_EQ(names_in(temp), (std::vector<std::string>{"ostvhub_dl_FILE-7-8-9", "ostvhub_dl_GRANVEK-1-2-3",
                                                      "ostvhub_dl_ODD-x", "other"}));
  // The folder in use and the name without an id are left without a line.
  EXPECT_EQ(log.lines.size(), 1u);  // the file
  EXPECT_TRUE(fs::exists(held / "GRANVEK.vst3" / "file"));
}

TEST(Leftovers, OnlyTheTempFilesOfTheNamedSavesGo) {
  TempDir home;
  const fs::path data = home / "data";
  // Only the first two are to go: each has the name of a save passed below and a full id. The
  // others fail on one point each: settings.json is the saved file itself, "1-2" has two runs,
  // "other" is not among the saves, and "x-1-2" is not all digits.
  for (const char* name : {"installed.tmp-1-2-3", "install-queue.tmp-10-20-30", "settings.json",
                           "installed.tmp-1-2", "other.tmp-1-2-3", "settings.tmp-x-1-2"}) {
    write(data / name, "{}");
  }
  // The name is right in every part, but it is a folder and not a temp file, so it stays and is
  // reported.
  fs::create_directories(data / "settings.tmp-4-5-6");
  Log log;
  settle_interrupted_saves(data, {"settings", "installed", "install-queue"}, log.sink());
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"installed.tmp-1-2", "other.tmp-1-2-3", "settings.json",
                                                      "settings.tmp-4-5-6", "settings.tmp-x-1-2"}));
  EXPECT_EQ(log.lines.size(), 1u);  // the folder
}

// A protected operation noted in its commit window, then settled against what the disk holds.
TEST(CommitJournal, ANotedOperationIsSettledToWhatTheDiskHolds) {
  struct Case {
    const char* label;
    bool removal;
    std::string on_disk;  // the destination's marker; "" for none
    bool backup_beside = false;
    std::optional<std::string> recorded;  // afterwards
  };
  const std::vector<Case> cases = {
      {"an update the helper rolled back", false, "old", false, "1.0.0"},
      {"an update the helper committed", false, "new", false, "2.0.0"},
      {"an update whose bundle the helper left under its backup name", false, "", true, "1.0.0"},
      {"a removal the helper rolled back", true, "old", false, "1.0.0"},
      {"a removal the helper committed", true, "", false, std::nullopt},
      {"a removal cut off with the bundle under its backup name", true, "", true, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const AppData app(home / "data");
    const fs::path destination = home / "plugins" / "GRANVEK.vst3";
    ASSERT_TRUE(save_settings(app, {{"vst3_dir", (home / "plugins").string()}}));
    make_bundle(home / "download" / "GRANVEK.vst3", "new");
    ASSERT_TRUE(save_installed_versions(app, {{"GRANVEK", "1.0.0"}, {"KRNQ", "3.0.0"}}));
    // The commit work is run against the disk as it should be at that moment: the new bundle in
    // place for an update, nothing there for a removal, which is why the removal branch deletes it
    // again.
    make_bundle(destination, "new");  // as the commit check found it
    // With `journalled` set, perform_commit_work takes the note itself. The in-place tests further
    // down leave it false and call note_change_in_place instead.
    CommitWork work{.placements = {}, .app = app, .records = {}, .journalled = true};
    if (c.removal) {
      work.placements = {Placement{std::nullopt, destination}};
      // The second key has no record in this test, so erasing a key that is absent must not make
      // the work fail.
      work.records.erase = {"GRANVEK", "@beta-sha256:GRANVEK"};
      fs::remove_all(destination);
    } else {
      work.placements = {Placement{home / "download" / "GRANVEK.vst3", destination}};
      work.records.set = {{"GRANVEK", "2.0.0"}};
    }
    ASSERT_TRUE(perform_commit_work(work));
    // The note has to outlast the commit work, because whether the helper keeps or undoes the
    // change shows on the disk only later.
    ASSERT_TRUE(fs::exists(*pending_commit_path(app)));

    // What the helper left.
    fs::remove_all(destination);
    if (!c.on_disk.empty()) make_bundle(destination, c.on_disk);
    // In the last two removal cases the destination is missing alike. Only this backup tells them
    // apart: with it the removal counts as not done and 1.0.0 stays recorded, without it the
    // record is gone.
    if (c.backup_beside) make_bundle(destination.parent_path() / ".GRANVEK.vst3.backup-1-2-3", "old");

    Log log;
    settle_pending_commit(app, log.sink());
    const TextMap records = load_installed_versions(app);
    const auto found = records.find("GRANVEK");
    EXPECT_EQ(found == records.end() ? std::nullopt : std::optional(found->second), c.recorded);
    // KRNQ is not named in the note, so its record must come through both outcomes untouched.
    EXPECT_EQ(records.at("KRNQ"), "3.0.0");
    EXPECT_FALSE(fs::exists(*pending_commit_path(app)));
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(CommitJournal, AnUnreadableRecordLeavesTheNoteForLater) {
  TempDir home;
  const AppData app(home / "data");
  // The note is well formed here and the records are cut off in the middle, so there is nothing
  // sound to apply it to. Both files must stay as they are, with one line.
  write(*pending_commit_path(app), R"({"prior":{"GRANVEK":"1.0.0"},"set":{"GRANVEK":"2.0.0"},"erase":[],)"
                                   R"("placements":[]})");
  write(*installed_versions_path(app), "{\"GRANVEK\": ");
  Log log;
  settle_pending_commit(app, log.sink());
  EXPECT_TRUE(fs::exists(*pending_commit_path(app)));
  EXPECT_EQ(test::read_file(*installed_versions_path(app)), "{\"GRANVEK\": ");
  EXPECT_EQ(log.lines.size(), 1u);

  // Now the other way round: the records can be read and the note cannot. The same Log goes on, so
  // the count below is two.
  write(*pending_commit_path(app), "not a note");
  write(*installed_versions_path(app), "{}");
  settle_pending_commit(app, log.sink());
  EXPECT_TRUE(fs::exists(*pending_commit_path(app)));
  EXPECT_EQ(log.lines.size(), 2u);
}

// A note that shows no evidence of its change on the disk: no placement at all, or a destination that
// lies outside every plugin folder the Hub knows (a note edited, or written by something else). It is
// left in place with a line, and installed.json stays as it was, byte for byte.
TEST(CommitJournal, ANoteWithoutEvidenceIsLeftAndTheRecordsStayAsTheyWere) {
  // The destination lies in a vendor's subfolder of the system plugin folder, quite outside it, or
  // on a path that begins in the plugin folder and leaves it again.
  enum class Where { vendor_folder, elsewhere, through_a_plugin_folder };
  struct Placed {
    Where where;
    bool brings;  // an update's bundle, which the disk holds; else a removal, whose bundle is gone
  };
  struct Case {
    const char* label;
    std::vector<Placed> placements;
    bool removal;
  };
  const std::vector<Case> cases = {
      {"no placement at all", {}, false},
      {"a removal outside every plugin folder", {{Where::elsewhere, false}}, true},
      {"an update outside every plugin folder", {{Where::elsewhere, true}}, false},
      {"a removal whose path only passes through a plugin folder",
       {{Where::through_a_plugin_folder, false}},
       true},
      {"an update in a plugin folder and a removal outside",
       {{Where::vendor_folder, true}, {Where::elsewhere, false}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::Machine machine;
    const AppData app = machine.app();
    const fs::path vendor = machine.system_folder() / "Ostrevan";
    const auto destination = [&](Where where) {
      switch (where) {
        case Where::vendor_folder:
          return vendor / "GRANVEK.vst3";
        case Where::elsewhere:
          return machine.root() / "elsewhere" / "GRANVEK.vst3";
        case Where::through_a_plugin_folder:
          break;
      }
      // The text of this path starts with the vendor folder, yet the first ".." leads back to the
      // system folder and the second out of it. Comparing the start of the path alone would
      // wrongly take it for a place in a plugin folder.
      return vendor / ".." / ".." / "elsewhere" / "GRANVEK.vst3";
    };
    json::Value placements = json::Value::array();
    for (const Placed& placed : c.placements) {
      // A null digest marks a removal, which has no bundle to compare.
      json::Value digest = nullptr;
      if (placed.brings) {
        make_bundle(destination(placed.where), "new");
        // The executable holds just the text "new", so this digest matches the disk. The update
        // outside every plugin folder is therefore refused for its place and not for its contents.
        digest = crypto::sha256_hex("new");
      }
      placements.push_back(
          {{"destination", destination(placed.where).string()}, {"executable_sha256", digest}});
    }
    json::Value set = json::Value::object();
    std::vector<std::string> erase;
    if (c.removal) {
      erase = {"GRANVEK", "@beta-sha256:GRANVEK"};
    } else {
      set["GRANVEK"] = "2.0.0";
    }
    // `prior` gives null for a key that had no record before the change, as the beta key has none
    // here.
    const json::Value note = {{"prior", {{"GRANVEK", "1.0.0"}, {"@beta-sha256:GRANVEK", nullptr}}},
                              {"set", set},
                              {"erase", erase},
                              {"placements", placements}};
    write(*pending_commit_path(app), note.dump());
    ASSERT_TRUE(save_installed_versions(app, {{"GRANVEK", "1.0.0"}, {"KRNQ", "3.0.0"}}));
    // The text is kept, not the parsed map, so that even a rewrite with the same values would show
    // if it changed the layout.
    const std::string records = test::read_file(*installed_versions_path(app));

    Log log;
    settle_pending_commit(app, log.sink());
    EXPECT_EQ(test::read_file(*installed_versions_path(app)), records);
    EXPECT_TRUE(fs::exists(*pending_commit_path(app)) &&
                test::read_file(*pending_commit_path(app)) == note.dump())
        << "the note did not stay as it was";
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

}  // namespace
}  // namespace hub::engine

namespace hub::engine {
namespace {

// A change in place cut off by a kill at one of its steps, and what the next start makes of it: the
// disk as the step left it and the note the transaction took before its first rename.
class InPlaceNote : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared and the paths below are built from
  // `home`, so it must stay first. It is then also destroyed last.
  TempDir home;
  AppData app{home / "data"};
  fs::path plugins = home / "plugins";
  fs::path destination = plugins / "GRANVEK.vst3";
  // Stage and backup carry the same id, 4-5-6, as the two hidden names of one change.
  std::string stage = ".GRANVEK.vst3.stage-4-5-6";
  std::string backup = ".GRANVEK.vst3.backup-4-5-6";

  void SetUp() override {
    // This makes `plugins` a folder the Hub knows. Without it the destination would lie outside
    // every plugin folder and its note would be left unsettled.
    ASSERT_TRUE(save_settings(app, {{"vst3_dir", plugins.string()}}));
    ASSERT_TRUE(save_installed_versions(app, {{"GRANVEK", "1.0.0"}, {"KRNQ", "3.0.0"}}));
    fs::create_directories(plugins);
  }

  // The staged copy, made complete under the stage name, and its identity.
  os::FileIdentity staged_copy() {
    make_bundle(plugins / stage, "new");
    // The identity belongs to the folder and not to its path, so it still matches after the stage
    // is renamed to the bundle's name. That is how the settling can tell the new copy from any
    // other bundle there.
    auto opened = os::open_folder(plugins / stage, os::Links::refuse);
    EXPECT_TRUE(opened.ok());
    auto identity = os::identity_of(opened.value);
    EXPECT_TRUE(identity.ok());
    return identity.value;
  }

  // An update of GRANVEK to 2.0.0 in place.
  CommitWork update_work() const {
    // The download path is only named and never created in these tests, so the settling has to
    // manage with the staged copy alone.
    return CommitWork{.placements = {Placement{home / "download" / "GRANVEK.vst3", destination}},
                      .app = app,
                      .records = {.set = {{"GRANVEK", "2.0.0"}}, .erase = {}},
                      .journalled = false};
  }

  void note(const CommitWork& work, std::optional<os::FileIdentity> staged) {
    // `staged` is empty for a removal, which brings no copy. Call this before the first rename,
    // since the note describes the change from its start.
    ASSERT_TRUE(note_change_in_place(work, {NotedPlacement{destination, stage, backup, staged}}));
  }
};

TEST_F(InPlaceNote, AKillAtAnyStepIsFinishedWhereTheRecordWasSavedAndUndoneWhereItWasNot) {
  // The order matters: the steps are compared with >= below, so each one includes the disk changes
  // of those before it.
  enum class Step { noted, backed_up, activated, saved, deleting_old };
  struct Case {
    const char* label;
    bool removal;
    bool had_bundle;  // an update, not a first install
    Step step;
    std::string marker;                   // at the destination afterwards; "" for none
    std::optional<std::string> recorded;  // GRANVEK's record afterwards
    std::string version = "2.0.0";        // the release the change brings
  };
  // The saved record decides. An update cut off after activation still has 1.0.0 recorded, not
  // 2.0.0, so "old" goes back; once 2.0.0 is saved, "new" stays. A repair from 1.0.0 to 1.0.0
  // leaves the record no way to tell, so the disk decides: with the staged copy already at the
  // destination it is finished, before that it is undone.
  const std::vector<Case> cases = {
      {"an update cut off once noted", false, true, Step::noted, "old", "1.0.0"},
      {"an update cut off after the backup", false, true, Step::backed_up, "old", "1.0.0"},
      {"an update cut off after activation", false, true, Step::activated, "old", "1.0.0"},
      {"an update cut off after its record was saved", false, true, Step::saved, "new", "2.0.0"},
      {"an update cut off while deleting the old copy", false, true, Step::deleting_old, "new", "2.0.0"},
      {"a first install cut off after activation", false, false, Step::activated, "", std::nullopt},
      {"a first install cut off after its record was saved", false, false, Step::saved, "new", "2.0.0"},
      {"a repair cut off after the backup, its record the same", false, true, Step::backed_up, "old", "1.0.0",
       "1.0.0"},
      {"a repair cut off after activation, its record the same", false, true, Step::activated, "new", "1.0.0",
       "1.0.0"},
      {"a removal cut off after the backup", true, true, Step::backed_up, "old", "1.0.0"},
      {"a removal cut off after its record was saved", true, true, Step::saved, "", std::nullopt},
      {"a removal cut off while deleting the old copy", true, true, Step::deleting_old, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture's folder is shared by all the cases, so bundles and records are set afresh for
    // each one.
    fs::remove_all(plugins);
    fs::create_directories(plugins);
    ASSERT_TRUE(save_installed_versions(
        app, c.had_bundle ? TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "3.0.0"}} : TextMap{{"KRNQ", "3.0.0"}}));
    if (c.had_bundle) make_bundle(destination, "old");
    CommitWork work{.placements = {}, .app = app, .records = {}, .journalled = false};
    std::optional<os::FileIdentity> staged;
    if (c.removal) {
      work.placements = {Placement{std::nullopt, destination}};
      work.records.erase = {"GRANVEK", "@beta-sha256:GRANVEK"};
    } else {
      work.placements = {Placement{home / "download" / "GRANVEK.vst3", destination}};
      work.records.set = {{"GRANVEK", c.version}};
      staged = staged_copy();
    }
    note(work, staged);
    // A first install has no bundle to move away, and a removal, on the next line, has no stage to
    // bring in.
    if (c.step >= Step::backed_up && c.had_bundle) fs::rename(destination, plugins / backup);
    if (c.step >= Step::activated && !c.removal) fs::rename(plugins / stage, destination);
    if (c.step >= Step::saved) {
      ASSERT_TRUE(
          save_installed_versions(app, apply_record_change(load_installed_versions(app), work.records)));
    }
    // The old copy is moved to the stage name before anything in it is deleted. A half deleted
    // copy thus never stands under the backup name, from which it could be put back as if it were
    // whole. The stage name is free by now: an update has moved its stage to the destination and a
    // removal had none.
    if (c.step == Step::deleting_old) {
      fs::rename(plugins / backup, plugins / stage);
      fs::remove(plugins / stage / "Contents/x86_64-win/GRANVEK.vst3");  // half deleted
    }

    Log log;
    settle_pending_commit(app, log.sink());
    EXPECT_EQ(marker_of(destination), c.marker);
    EXPECT_EQ(names_in(plugins),
              c.marker.empty() ? std::vector<std::string>{} : std::vector<std::string>{"GRANVEK.vst3"});
    const TextMap records = load_installed_versions(app);
    const auto found = records.find("GRANVEK");
    EXPECT_EQ(found == records.end() ? std::nullopt : std::optional(found->second), c.recorded);
    EXPECT_EQ(records.at("KRNQ"), "3.0.0");
    EXPECT_FALSE(fs::exists(*pending_commit_path(app)));
    // The text after << is evaluated only when the check fails, and then there is a line, so
    // front() is never called on an empty list.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
  }
}

// A bundle that stands under the name but is not the staged copy (put there by hand after the kill) is
// never taken for the new one: a first install's undo leaves it.
TEST_F(InPlaceNote, OnlyTheStagedCopyItselfIsTakenAway) {
  // Dropping GRANVEK from the records that SetUp saved turns this into a first install, whose undo
  // would take the new bundle away.
  ASSERT_TRUE(save_installed_versions(app, {{"KRNQ", "3.0.0"}}));
  const auto staged = staged_copy();
  note(update_work(), staged);
  // The staged copy never reached the bundle's name (kept elsewhere, so that its inode stays taken).
  fs::rename(plugins / stage, home / "kept");
  make_bundle(destination, "by hand");
  Log log;
  settle_pending_commit(app, log.sink());
  EXPECT_EQ(marker_of(destination), "by hand");
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "3.0.0"}}));
  // The note is settled and removed although a bundle still stands at the destination: the change
  // it describes never got there.
  EXPECT_FALSE(fs::exists(*pending_commit_path(app)));
}

// While another transaction holds the folder, the note and the folder are left as they are; once it is
// over, the note is settled.
TEST_F(InPlaceNote, AClaimedFolderIsLeftUntilItsTransactionIsOver) {
  make_bundle(destination, "old");
  const auto staged = staged_copy();
  note(update_work(), staged);
  // These two renames leave the disk as a kill after activation would, with the record still at
  // 1.0.0.
  fs::rename(destination, plugins / backup);
  fs::rename(plugins / stage, destination);
  {
    // The claim lives until the end of this block, which is what ends the other transaction. The
    // second settling must stay outside it.
    auto folder = os::open_folder(plugins, os::Links::follow);
    ASSERT_TRUE(folder.ok());
    auto claim = claim_plugin_folder(folder.value);
    ASSERT_TRUE(claim.ok()) << claim.error();
    Log log;
    // The claim cannot end during this call, so waiting for it would only slow the test; hence the
    // zero.
    settle_pending_commit(app, log.sink(), std::chrono::milliseconds(0));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Left " + pending_commit_path(app)->string() +
                                ": Another installation is changing " + plugins.string() +
                                ". Try again once it has finished.");
    EXPECT_EQ(marker_of(destination), "new");
    EXPECT_EQ(test::read_file(plugins / backup / "Contents/x86_64-win/GRANVEK.vst3"), "old");
    EXPECT_TRUE(fs::exists(*pending_commit_path(app)));
  }
  Log log;
  // The same note and the same disk are now settled: 2.0.0 was never recorded, so the new copy
  // goes and the old one returns from its backup.
  settle_pending_commit(app, log.sink(), std::chrono::milliseconds(0));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(marker_of(destination), "old");
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(load_installed_versions(app).at("GRANVEK"), "1.0.0");
}

// The generic settling of a plugin folder leaves a folder that a running transaction holds, with a line.
TEST(Leftovers, APluginFolderThatATransactionHoldsIsLeftAlone) {
  TempDir home;
  const AppData app(home / "data");
  const fs::path plugins = home / "plugins";
  // The settling called below is given no folder, only the app data, so it finds `plugins` through
  // this setting.
  ASSERT_TRUE(save_settings(app, {{"vst3_dir", plugins.string()}}));
  make_bundle(plugins / ".GRANVEK.vst3.backup-1-2-3", "old");
  make_bundle(plugins / ".GRANVEK.vst3.stage-1-2-4", "half");
  auto folder = os::open_folder(plugins, os::Links::follow);
  ASSERT_TRUE(folder.ok());
  {
    auto claim = claim_plugin_folder(folder.value);
    ASSERT_TRUE(claim.ok());
    Log log;
    settle_plugin_folder_leftovers(app, log.sink());
    // Two hidden copies wait in the folder but there is one line, for the folder as a whole.
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(names_in(plugins),
              (std::vector<std::string>{".GRANVEK.vst3.backup-1-2-3", ".GRANVEK.vst3.stage-1-2-4"}));
  }
  Log log;
  // `folder` is still open here, so it was the claim that held the settling back and not the open
  // folder. With the claim gone, the backup goes back under the bundle's name and the stage is
  // deleted.
  settle_plugin_folder_leftovers(app, log.sink());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(marker_of(plugins / "GRANVEK.vst3"), "old");
}

}  // namespace
}  // namespace hub::engine
