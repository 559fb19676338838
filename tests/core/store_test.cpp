/*
 * Tests the stored settings and installed-version records, from the atomic file save up to the
 * text maps built on it. A fault injector sits under the file operations, where it records calls,
 * makes chosen ones fail, or runs a callback at a step. The save tests lean on the reader: a save
 * may leave the old content only in the previous copy, because the reader falls back to it when
 * the main file is missing. The map tests then check that display loads turn bad input into an
 * empty map, while loads for a change refuse it, so that a save cannot wipe what could not be
 * read.
 */
#include "core/store.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/os/folders.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using os::FileOp;
using test::Fault;
using test::FaultInjector;
using test::read_file;

// These are the complete texts a caller sees, number included, so the error comparisons below are
// exact. The numbers are the Linux errno values.
const std::string eio = "Input/output error (os error 5)";
const std::string eacces = "Permission denied (os error 13)";
const std::string exdev = "Invalid cross-device link (os error 18)";
const std::string enospc = "No space left on device (os error 28)";

// Both contents are complete documents of equal length that differ in one value, so a truncated or
// mixed file equals neither of them.
constexpr const char* old_content = "{\n  \"vst3_dir\": \"/old\"\n}";
constexpr const char* new_content = "{\n  \"vst3_dir\": \"/new\"\n}";

// One application-data folder in a temp folder of its own.
class Scene {
 public:
  // The folder lies one level below the temp root and the scene does not create it up front, so a
  // test can start without it and see whether a save makes it.
  fs::path dir() const { return root_ / "com.dadezazuz.hub"; }
  AppData app() const { return AppData(dir()); }
  fs::path settings() const { return dir() / "settings.json"; }
  fs::path previous() const { return dir() / "settings.previous"; }
  fs::path installed() const { return dir() / "installed.json"; }

  void write(const fs::path& path, const std::string& bytes) const {
    // The temp folder's write takes a path relative to its root, while the accessors above give
    // full paths.
    root_.write(fs::relative(path, root_.path()), bytes);
  }

  // The names in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // With an error code the iterator becomes the end iterator on failure, so a folder that does
    // not exist gives an empty list instead of an exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir(), ignored)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> temp_files() const {
    auto names = entries();
    // Keeps only names with the mark of a save's temp file, such as the settings.tmp-* names that
    // the faults below match.
    std::erase_if(names, [](const std::string& name) { return name.find(".tmp-") == std::string::npos; });
    return names;
  }

 private:
  test::TempDir root_;
};

// What read_with_previous gives: the content, or "<error: ...>".
std::string readable(const fs::path& path) {
  // Goes through the product's own reader, so content that survives only in settings.previous
  // still counts as readable. Comparing the file's bytes directly would miss that.
  auto read = read_with_previous(path);
  return read.ok() ? read.value : "<error: " + read.error.message() + ">";
}

// Turns literals into strings, so that a list can be compared directly with entries().
std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// ---------------------------------------------------------------------------------------------
// The atomic save under failures

struct SaveFaultCase {
  const char* name;
  // All faults of a row are active during the same save, which is how a failing step and its
  // failing repair are combined.
  std::vector<Fault> faults;
  std::string expected_error;   // empty: success; "{previous}" stands for the previous file's path
  const char* readable;         // what a reader then finds
  bool stale_previous = false;  // a settings.previous from an earlier, interrupted save exists
  // The two flags below describe the disk after the save, not before it. They default to a folder
  // with nothing left over.
  bool temp_left = false;
  bool previous_left = false;
};

TEST(SaveAtomically, EachFailingStepLeavesTheOldOrTheNewContentReadable) {
  // Before the final rename the old file is moved aside, so a failure there must move it back.
  // When that also fails, error 18 and error 13 both appear in the message, and the path of the
  // previous copy is named because the old content now exists only there. A failed folder sync
  // comes after the new file is in place: the save succeeds, but the previous copy stays. Failing
  // to delete that copy after success is no error either.
  const SaveFaultCase cases[] = {
      {"creating the folder", {Fault::on(FileOp::create_directories).with(EIO)}, eio, old_content},
      {"looking at the target",
       {Fault::on(FileOp::status).at("*/settings.json").on_call(1).with(EACCES)},
       eacces,
       old_content},
      {"creating the temp file", {Fault::on(FileOp::create_exclusive).with(EIO)}, eio, old_content},
      {"writing the temp file", {Fault::on(FileOp::write_all).with(ENOSPC)}, enospc, old_content},
      {"syncing the temp file", {Fault::on(FileOp::sync).with(EIO)}, eio, old_content},
      {"closing the temp file", {Fault::on(FileOp::close).with(EIO)}, eio, old_content},
      {"deleting a stale previous copy",
       {Fault::on(FileOp::remove).at("*/settings.previous").with(EACCES)},
       eacces,
       old_content,
       true,
       false,
       true},
      {"moving the old file aside",
       {Fault::on(FileOp::rename).at("*/settings.json").renamed_to("*/settings.previous").with(EACCES)},
       eacces,
       old_content},
      {"the final rename, restored",
       {Fault::on(FileOp::rename).at("*/settings.tmp-*").with(EXDEV)},
       exdev,
       old_content},
      {"the final rename and its restore",
       {Fault::on(FileOp::rename).at("*/settings.tmp-*").with(EXDEV),
        Fault::on(FileOp::rename).at("*/settings.previous").renamed_to("*/settings.json").with(EACCES)},
       "Save failed: " + exdev + ". Restore failed: " + eacces + ". Previous file: {previous}",
       old_content,
       false,
       false,
       true},
      {"syncing the folder after the rename (the new content stands; previous kept)",
       {Fault::on(FileOp::sync_directory).with(EIO)},
       "",
       new_content,
       false,
       false,
       true},
      {"deleting the previous copy after success (ignored)",
       {Fault::on(FileOp::remove).at("*/settings.previous").with(EACCES)},
       "",
       new_content,
       false,
       false,
       true},
      {"removing the temp file after a failed write",
       {Fault::on(FileOp::write_all).with(EIO), Fault::on(FileOp::remove).at("*/settings.tmp-*").with(EIO)},
       eio,
       old_content,
       false,
       true},
      {"no failure, over a stale previous copy", {}, "", new_content, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.write(scene.settings(), old_content);
    // The stale text differs from both the old and the new content, so a reader that picked it up
    // would fail the row.
    if (c.stale_previous) scene.write(scene.previous(), "{\n  \"vst3_dir\": \"/stale\"\n}");

    // Created after the scene has been written, so the setup meets no faults and does not count as
    // a call.
    FaultInjector faults;
    for (const auto& fault : c.faults) faults.inject(fault);
    const auto saved = save_atomically(scene.settings(), new_content);
    // The checks below read through the same file operations, so the faults must be gone before
    // them.
    faults.clear_faults();

    if (c.expected_error.empty()) {
      EXPECT_TRUE(saved.ok()) << saved.error();
    } else {
      std::string expected = c.expected_error;
      // Each scene has its own temp folder, so the path is known only now. The 10 is the length of
      // the placeholder with its braces.
      if (auto at = expected.find("{previous}"); at != std::string::npos) {
        expected.replace(at, 10, scene.previous().string());
      }
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), expected);
    }
    EXPECT_EQ(readable(scene.settings()), c.readable);
    // A temp file may remain only in the row where removing it fails as well; after every other
    // failure the save must clean up.
    EXPECT_EQ(scene.temp_files().size(), c.temp_left ? 1u : 0u);
    EXPECT_EQ(fs::exists(scene.previous()), c.previous_left);
  }
}

TEST(SaveAtomically, AReaderAtEveryStepOfASaveFindsTheOldOrTheNewContent) {
  Scene scene;
  scene.write(scene.settings(), old_content);
  FaultInjector faults;
  int looks = 0;
  bool looking = false;
  // The callback injects no error. It looks at the file from inside the save, at each file
  // operation, including the moment between the two renames when settings.json does not exist.
  faults.inject(Fault::any_step().running([&] {
    if (looking) return;  // the reader's own calls pass through the injector too
    looking = true;
    const std::string seen = readable(scene.settings());
    EXPECT_TRUE(seen == old_content || seen == new_content) << seen;
    ++looks;
    looking = false;
  }));
  ASSERT_TRUE(save_atomically(scene.settings(), new_content).ok());
  // Guards against a callback that hardly ran. The step order test below lists nine operations
  // besides the status looks, and at least one such look makes ten.
  EXPECT_GE(looks, 10);
  EXPECT_EQ(readable(scene.settings()), new_content);
}

// Thrown out of a file operation to abandon a save midway. A type of its own keeps EXPECT_THROW
// from accepting some other exception.
struct Crash {};

TEST(SaveAtomically, ACrashAtAnyStepLeavesTheOldOrTheNewContentAndTheNextSaveRecovers) {
  std::size_t steps = 0;
  {
    Scene scene;
    scene.write(scene.settings(), old_content);
    // No fault is set, so this run only records calls and finds out how many places there are to
    // crash.
    FaultInjector counting;
    ASSERT_TRUE(save_atomically(scene.settings(), new_content).ok());
    steps = counting.calls().size();
  }
  // Without a lower bound, an injector that recorded nothing would make the loop below pass
  // without a single crash.
  ASSERT_GE(steps, 8u);
  // Calls are counted from 1, so the range includes both ends: the first round stops before
  // anything was done, the last before the final operation.
  for (std::size_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("crash before step " + std::to_string(step));
    Scene scene;
    scene.write(scene.settings(), old_content);
    {
      // The injector lives only in this block, so the read and the recovering save afterwards run
      // undisturbed.
      FaultInjector faults;
      faults.inject(Fault::any_step().on_call(static_cast<int>(step)).running([] { throw Crash{}; }));
      EXPECT_THROW((void)save_atomically(scene.settings(), new_content), Crash);
    }
    const std::string seen = readable(scene.settings());
    EXPECT_TRUE(seen == old_content || seen == new_content) << seen;

    // Whatever the crash left, such as a missing main file or a leftover previous copy, must not
    // stop this save. Its content is a third one, so neither earlier text can pass for it.
    ASSERT_TRUE(save_atomically(scene.settings(), "{}").ok());
    EXPECT_EQ(readable(scene.settings()), "{}");
    EXPECT_FALSE(fs::exists(scene.previous()));
  }
}

TEST(SaveAtomically, WithoutAnOldFileAFailedFinalRenameLeavesNothing) {
  Scene scene;
  FaultInjector faults;
  // With no old file there is nothing to move aside or restore, so the plain rename error comes
  // back, without the longer message about a failed restore.
  faults.inject(Fault::on(FileOp::rename).at("*/settings.tmp-*").with(EXDEV));
  const auto saved = save_atomically(scene.settings(), new_content);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), exdev);
  EXPECT_EQ(scene.entries(), std::vector<std::string>{});
}

TEST(SaveAtomically, CreatesTheFolderAndLeavesOnlyTheFile) {
  Scene scene;
  ASSERT_TRUE(save_atomically(scene.settings(), new_content).ok());
  EXPECT_EQ(read_file(scene.settings()), new_content);
  EXPECT_EQ(scene.entries(), names({"settings.json"}));

  // The first save had no old file; this one replaces an existing file and must clear away its
  // previous copy too.
  ASSERT_TRUE(save_atomically(scene.settings(), old_content).ok());
  EXPECT_EQ(read_file(scene.settings()), old_content);
  EXPECT_EQ(scene.entries(), names({"settings.json"}));
}

TEST(SaveAtomically, TheTempFileIsCreatedExclusivelyAndSyncedBeforeTheRenameAndTheFolderAfter) {
  Scene scene;
  scene.write(scene.settings(), old_content);
  FaultInjector faults;
  ASSERT_TRUE(save_atomically(scene.settings(), new_content).ok());
  std::vector<std::string> steps;
  for (const auto& call : faults.calls()) {
    // Status looks change nothing on disk, so they are left out and only the order of the other
    // operations is fixed.
    if (call.op != FileOp::status) steps.push_back(std::string(os::file_op_name(call.op)));
  }
  // The first rename moves settings.json aside, the second puts the temp file in its place.
  // Syncing the data before that keeps a power loss from leaving the new name on incomplete
  // content. The folder sync must come before the remove, which deletes the only copy of the old
  // content.
  EXPECT_EQ(steps, names({"create_directories", "create_exclusive", "write_all", "sync", "close", "rename",
                          "rename", "sync_directory", "remove"}));
  const auto calls = faults.calls();
  // The list above shows that a folder is synced, not which one. It must be the folder that holds
  // the renamed names.
  const auto sync_dir = std::find_if(calls.begin(), calls.end(),
                                     [](const auto& call) { return call.op == FileOp::sync_directory; });
  ASSERT_NE(sync_dir, calls.end());
  EXPECT_EQ(sync_dir->path, scene.dir().string());
}

TEST(SaveAtomically, RefusesWhatIsNotAFileAndAPathWithoutAFolder) {
  Scene scene;
  // Creates a folder at the very path where the file belongs.
  fs::create_directories(scene.settings());
  auto saved = save_atomically(scene.settings(), new_content);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Expected a file at " + scene.settings().string());
  EXPECT_TRUE(fs::is_directory(scene.settings()));

  // A link is not written through, nor replaced.
  const auto target = scene.dir() / "elsewhere.json";
  scene.write(target, old_content);
  fs::create_symlink(target, scene.installed());
  saved = save_atomically(scene.installed(), new_content);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Expected a file at " + scene.installed().string());
  EXPECT_EQ(read_file(target), old_content);
  EXPECT_TRUE(fs::is_symlink(scene.installed()));

  // A bare file name has an empty parent path, so there is no folder to create or sync, and the
  // save refuses before leaving a temp file.
  saved = save_atomically("settings.json", new_content);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Missing settings directory");
  EXPECT_EQ(scene.temp_files().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Reading with the `previous` fallback

TEST(ReadWithPrevious, FallsBackToThePreviousCopyOnlyWhenTheFileIsMissing) {
  Scene scene;
  // When both copies are missing the caller gets a not-found error, which the loaders can tell
  // from a file that exists but cannot be read.
  EXPECT_TRUE(os::is_not_found(read_with_previous(scene.settings()).error));

  scene.write(scene.previous(), old_content);
  EXPECT_EQ(readable(scene.settings()), old_content);

  scene.write(scene.settings(), new_content);
  EXPECT_EQ(readable(scene.settings()), new_content);

  FaultInjector faults;
  // A refused permission does not mean the file is missing. Falling back here would present old
  // content as current, so the error must come through.
  faults.inject(Fault::on(FileOp::read_file).at(scene.settings().string()).with(EACCES));
  const auto read = read_with_previous(scene.settings());
  EXPECT_EQ(read.error, std::errc::permission_denied);
  EXPECT_EQ(faults.count(FileOp::read_file), 1u);  // the previous copy was not tried
}

TEST(ReadWithPrevious, ReadsTheFileOnceMoreWhenASaveCompletedBetweenTheTwoLooks) {
  Scene scene;
  scene.write(scene.settings(), new_content);
  FaultInjector faults;
  // The first look came while the file was between its two renames; by the second look the save had
  // finished and dropped its previous copy.
  faults.inject(Fault::on(FileOp::read_file).at(scene.settings().string()).on_call(1).with(ENOENT));
  EXPECT_EQ(readable(scene.settings()), new_content);
  const auto calls = faults.calls();
  // The three reads are the main file, which is made to look missing once, then the previous copy,
  // which really is missing, then the main file again. Stopping after two would report a file that
  // exists as absent.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].path, scene.previous().string());
  EXPECT_EQ(calls[2].path, scene.settings().string());
}

TEST(ReadWithPrevious, ALeftoverPreviousCopyIsLoadedAndTheNextSaveDropsIt) {
  Scene scene;
  // This is the state after a save was cut off between its renames: the content is there only
  // under the previous name.
  scene.write(scene.previous(), "{\"close_to_tray\": \"true\"}");
  EXPECT_EQ(load_settings(scene.app()), (TextMap{{"close_to_tray", "true"}}));

  auto settings = load_settings_for_change(scene.app());
  ASSERT_TRUE(settings.ok()) << settings.error();
  // The map must already hold close_to_tray from the previous copy, because the save below drops
  // that copy and the value would go with it.
  settings.value()["start_minimized"] = "false";
  ASSERT_TRUE(save_settings(scene.app(), settings.value()).ok());
  EXPECT_EQ(scene.entries(), names({"settings.json"}));
  EXPECT_EQ(load_settings(scene.app()), (TextMap{{"close_to_tray", "true"}, {"start_minimized", "false"}}));
}

// ---------------------------------------------------------------------------------------------
// Loading the text maps: lenient for display, strict for a change

struct LoadCase {
  const char* name;
  std::string content;
  std::optional<TextMap> map;  // none: not a map of texts
  std::string reason;          // the refusal's reason; empty: the JSON reader's own
};

TEST(LoadTextMaps, OnlyAnObjectOfTextsLoadsAndTheStrictLoaderNamesWhyNot) {
  // White space after the object and a byte-order mark before it are accepted, but a second value
  // is not. One member that is not text refuses the whole document, even when another member is
  // fine: with a set to x and close_to_tray set to true, not even a is kept.
  const LoadCase cases[] = {
      {"an object of texts", R"({"a": "x", "vst3_dir": "/p"})", TextMap{{"a", "x"}, {"vst3_dir", "/p"}}, ""},
      {"trailing white space", "{\"a\": \"x\"}  \r\n\t\n", TextMap{{"a", "x"}}, ""},
      {"a byte-order mark", "\xEF\xBB\xBF{\"a\": \"x\"}", TextMap{{"a", "x"}}, ""},
      {"an empty object", "{}", TextMap{}, ""},
      {"an array", R"(["a", "b"])", std::nullopt, "the document is not a JSON object"},
      {"a text", R"("a")", std::nullopt, "the document is not a JSON object"},
      {"a boolean member", R"({"a": "x", "close_to_tray": true})", std::nullopt,
       "the value of `close_to_tray` is not text"},
      {"a null member", R"({"a": null})", std::nullopt, "the value of `a` is not text"},
      {"an object member", R"({"a": {"b": "c"}})", std::nullopt, "the value of `a` is not text"},
      {"a second value after the object", R"({"a": "x"} {"b": "y"})", std::nullopt, ""},
      {"a duplicate key", R"({"a": "x", "a": "y"})", std::nullopt, std::string(json::repeated_key_text)},
      {"a truncated object", R"({"a": )", std::nullopt, ""},
      {"an empty file", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Both files get the same bytes, so each row tests the settings and the version loaders alike.
    scene.write(scene.settings(), c.content);
    scene.write(scene.installed(), c.content);

    // The display loaders do not report a refusal: every row without a map must give an empty one
    // here.
    EXPECT_EQ(load_settings(scene.app()), c.map.value_or(TextMap{}));
    EXPECT_EQ(load_installed_versions(scene.app()), c.map.value_or(TextMap{}));

    const auto settings = load_settings_for_change(scene.app());
    const auto versions = load_installed_versions_for_change(scene.app());
    if (c.map) {
      ASSERT_TRUE(settings.ok()) << settings.error();
      ASSERT_TRUE(versions.ok()) << versions.error();
      EXPECT_EQ(settings.value(), *c.map);
      EXPECT_EQ(versions.value(), *c.map);
    } else {
      // For syntax errors the expected reason is asked of the JSON parser itself, so its wording
      // can change without touching this table.
      const std::string reason = c.reason.empty() ? json::parse(c.content).error() : c.reason;
      ASSERT_FALSE(settings.ok());
      ASSERT_FALSE(versions.ok());
      // The reason is shared, but each loader puts its own sentence and its own path around it.
      EXPECT_EQ(settings.error(), "can't save install location: Could not read " + scene.settings().string() +
                                      ": " + reason + ". The file was left unchanged.");
      EXPECT_EQ(versions.error(), "could not save installed plugin versions: Could not read " +
                                      scene.installed().string() + ": " + reason +
                                      ". The file was left unchanged.");
    }
    // The refusal promises that the file was left unchanged, so the bytes are compared after all
    // four loads.
    EXPECT_EQ(read_file(scene.settings()), c.content);
    EXPECT_EQ(read_file(scene.installed()), c.content);
  }
}

TEST(LoadTextMaps, AnAbsentFileIsAnEmptyMapButAnUnreadableOneIsRefused) {
  Scene scene;
  EXPECT_EQ(load_settings(scene.app()), TextMap{});
  // An absent file is the normal first start, so even the strict loader succeeds with an empty
  // map.
  auto absent = load_installed_versions_for_change(scene.app());
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(absent.value(), TextMap{});

  scene.write(scene.settings(), R"({"a": "x"})");
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::read_file).at("*/settings.json").with(EACCES));
  EXPECT_EQ(load_settings(scene.app()), TextMap{});
  // If this gave an empty map as the display loader does, the next save would replace the stored
  // keys with only the changed one.
  const auto refused = load_settings_for_change(scene.app());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "can't save install location: Could not read " + scene.settings().string() +
                                 ": " + eacces + ". The file was left unchanged.");
}

TEST(LoadTextMaps, TheRefusalNamesThePreviousCopyWhenThatWasRead) {
  Scene scene;
  // There is no installed.json here, so the reader falls back. The message must name the file that
  // actually holds the bad value.
  scene.write(scene.dir() / "installed.previous", R"({"GRANVEK": 1})");
  const auto refused = load_installed_versions_for_change(scene.app());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not save installed plugin versions: Could not read " +
                                 (scene.dir() / "installed.previous").string() +
                                 ": the value of `GRANVEK` is not text. The file was left unchanged.");
}

TEST(LoadTextMaps, AnUnresolvedFolderGivesEmptyMapsAndTheSaversSentences) {
  // Stands for a system where no application-data folder could be found. The paths are then absent
  // rather than relative to the working directory.
  const AppData app(std::nullopt);
  EXPECT_FALSE(settings_path(app).has_value());
  EXPECT_FALSE(installed_versions_path(app).has_value());
  EXPECT_EQ(load_settings(app), TextMap{});
  EXPECT_EQ(load_installed_versions(app), TextMap{});
  EXPECT_FALSE(custom_vst3_dir(app).has_value());
  // The settings and the version record have different sentences for the same cause, and loading
  // and saving use the same one within each pair.
  EXPECT_EQ(load_settings_for_change(app).error(), "can't find the app settings folder");
  EXPECT_EQ(load_installed_versions_for_change(app).error(), "can't find the app record folder");
  EXPECT_EQ(save_settings(app, {}).error(), "can't find the app settings folder");
  EXPECT_EQ(save_installed_versions(app, {}).error(), "can't find the app record folder");
}

TEST(LoadTextMaps, KeysThatNoCallerKnowsSurviveAChange) {
  Scene scene;
  scene.write(scene.settings(), R"({"from_a_newer_hub": "keep me", "close_to_tray": "false"})");
  auto settings = load_settings_for_change(scene.app());
  ASSERT_TRUE(settings.ok()) << settings.error();
  // The change is made on the whole loaded map, so the key that no caller knows travels along.
  // Building a new map from known keys would lose it.
  settings.value()["close_to_tray"] = "true";
  ASSERT_TRUE(save_settings(scene.app(), settings.value()).ok());
  EXPECT_EQ(load_settings(scene.app()),
            (TextMap{{"from_a_newer_hub", "keep me"}, {"close_to_tray", "true"}}));
}

// ---------------------------------------------------------------------------------------------
// Saving the text maps

TEST(SaveTextMaps, FailuresCarryEachSaversOwnPrefix) {
  {
    Scene scene;
    FaultInjector faults;
    // The savers differ at this step: a folder that cannot be created gets the settings prefix,
    // while the version record passes on the bare system error.
    faults.inject(Fault::on(FileOp::create_directories).with(EIO));
    EXPECT_EQ(save_settings(scene.app(), {}).error(), "can't save install location: " + eio);
    EXPECT_EQ(save_installed_versions(scene.app(), {}).error(), eio);
  }
  {
    Scene scene;
    // Folders at both file paths make the save itself refuse, and here both savers add their
    // prefix.
    fs::create_directories(scene.settings());
    fs::create_directories(scene.installed());
    EXPECT_EQ(save_settings(scene.app(), {}).error(),
              "can't save install location: Expected a file at " + scene.settings().string());
    EXPECT_EQ(save_installed_versions(scene.app(), {}).error(),
              "could not save installed plugin versions: Expected a file at " + scene.installed().string());
  }
  {
    Scene scene;
    FaultInjector faults;
    // A failure deep inside the save is wrapped in the same way as the refusal above.
    faults.inject(Fault::on(FileOp::sync).with(EIO));
    EXPECT_EQ(save_settings(scene.app(), {}).error(), "can't save install location: " + eio);
    EXPECT_EQ(save_installed_versions(scene.app(), {}).error(),
              "could not save installed plugin versions: " + eio);
  }
}

TEST(SaveTextMaps, TextThatIsNotUtf8FailsWithTheWritersErrorAndWritesNothing) {
  Scene scene;
  json::Value object = json::Value::object();
  // The byte 0xFF never occurs in valid UTF-8, so the writer has to refuse this value.
  object["a"] = "\xFF";
  // The expected text comes from the writer itself. The savers must pass it on without their usual
  // prefix.
  const std::string writer_error = json::dump_pretty(object).error();
  EXPECT_EQ(pretty_json({{"a", "\xFF"}}).error(), writer_error);
  EXPECT_EQ(save_settings(scene.app(), {{"a", "\xFF"}}).error(), writer_error);
  EXPECT_EQ(save_installed_versions(scene.app(), {{"a", "\xFF"}}).error(), writer_error);
  EXPECT_EQ(scene.entries(), std::vector<std::string>{});
}

TEST(SaveTextMaps, WriteThePrettyFormByteForByte) {
  Scene scene;
  ASSERT_TRUE(save_settings(scene.app(), {}).ok());
  EXPECT_EQ(read_file(scene.settings()), "{}");

  // Listed out of order on purpose of the check below: the file is sorted by key bytes, where @
  // (0x40) comes before A (0x41) and G (0x47).
  const TextMap versions = {
      {"GRANVEK", "1.4.0"}, {"@beta-sha256:GRANVEK", "ab12"}, {"AUREL", "2.0.0-beta.1"}};
  ASSERT_TRUE(save_installed_versions(scene.app(), versions).ok());
  // There is no line end after the closing brace, and a change to the spacing would fail here
  // although the file would still load.
  EXPECT_EQ(read_file(scene.installed()),
            "{\n  \"@beta-sha256:GRANVEK\": \"ab12\",\n  \"AUREL\": \"2.0.0-beta.1\",\n  \"GRANVEK\": "
            "\"1.4.0\"\n}");
  EXPECT_EQ(load_installed_versions(scene.app()), versions);
  EXPECT_EQ(scene.entries(), names({"installed.json", "settings.json"}));
}

TEST(PrettyJson, EscapesTextsAndKeepsUtf8) {
  EXPECT_EQ(pretty_json({}).value(), "{}");
  // The quote, backslash, line feed and tab get their short escapes, and the control byte 1
  // becomes a four-digit one. The slash and the accented letter stay as they are.
  EXPECT_EQ(pretty_json({{"k", "q\"\\\n\t\x01/é"}}).value(), "{\n  \"k\": \"q\\\"\\\\\\n\\t\\u0001/é\"\n}");
  EXPECT_EQ(pretty_json({{"b", "2"}, {"a", "1"}}).value(), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

TEST(CustomVst3Dir, IsTheSettingUnchangedWhenNotEmpty) {
  Scene scene;
  EXPECT_FALSE(custom_vst3_dir(scene.app()).has_value());
  scene.write(scene.settings(), R"({"vst3_dir": ""})");
  EXPECT_FALSE(custom_vst3_dir(scene.app()).has_value());
  // The space at the end is part of the folder's name and must survive, so the value may not be
  // trimmed.
  scene.write(scene.settings(), R"({"vst3_dir": "/plug ins/VST3 "})");
  EXPECT_EQ(custom_vst3_dir(scene.app()), fs::path("/plug ins/VST3 "));
  // A number makes the whole document fail as a map of texts, so the display loader gives an empty
  // map and no folder is found.
  scene.write(scene.settings(), R"({"vst3_dir": 7})");
  EXPECT_FALSE(custom_vst3_dir(scene.app()).has_value());
}

// A hand-edited folder that the location commands would have refused is not used: the default folder is.
TEST(CustomVst3Dir, AFolderThatIsNotAnAbsolutePathIsNotUsed) {
  struct Case {
    const char* name;
    const char* stored;  // the JSON text of the value
  };
  const Case cases[] = {
      {"relative", R"("relprobe/dir")"},
      {"NUL inside", R"("/tmp/plugins\u0000/elsewhere")"},
      {"NUL at the end", R"("/tmp/plugins\u0000")"},
      {"a leading space", R"(" /plug ins/VST3")"},
      {"a Windows share", R"("\\\\server\\vst3")"},
  };
  Scene scene;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.write(scene.settings(), std::string(R"({"vst3_dir": )") + c.stored + "}");
    EXPECT_FALSE(custom_vst3_dir(scene.app()).has_value());
  }
}

// Said once per process however often it is read: every location lookup reads the folder.
TEST(CustomVst3Dir, AnUnusableFolderIsSaidOnceOnStandardError) {
  // A fresh process that runs only this test, so that nothing said it before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reads an unusable folder five times, with two different bad values, yet the
  // pattern is anchored at both ends and allows a single line. The second value therefore adds no
  // message of its own. The exit code carries the last result: 0 only when no folder was returned.
  EXPECT_EXIT(
      {
        Scene scene;
        scene.write(scene.settings(), R"({"vst3_dir": "relprobe/dir"})");
        for (int read = 0; read < 3; ++read) (void)custom_vst3_dir(scene.app());
        scene.write(scene.settings(), R"({"vst3_dir": "/tmp/a\u0000b"})");
        (void)custom_vst3_dir(scene.app());
        std::exit(custom_vst3_dir(scene.app()) ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "^The install folder saved in [^\n]*/com\\.dadezazuz\\.hub/settings\\.json is not an absolute folder "
      "path; the default folder is used\\.\n$");
}

TEST(AppDataFolder, IsTheIdentifierInTheApplicationDataFolder) {
  const AppData app = AppData::resolve();
  // This comparison also holds when neither side finds a folder, so it comes before the skip.
  EXPECT_EQ(app.dir(), os::app_data_dir("com.dadezazuz.hub"));
  // The checks below dereference the folder, which is empty when the environment names no place
  // for it.
  if (!app.dir()) GTEST_SKIP() << "no HOME or XDG_CONFIG_HOME in this environment";
  EXPECT_EQ(app.dir()->filename(), "com.dadezazuz.hub");
  EXPECT_EQ(settings_path(app), *app.dir() / "settings.json");
  EXPECT_EQ(installed_versions_path(app), *app.dir() / "installed.json");
}

}  // namespace
}  // namespace hub
