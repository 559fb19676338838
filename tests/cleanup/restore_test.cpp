/*
 * Checks that restoring a quarantined plugin copy puts the same bundle back, or refuses with an
 * exact sentence and replaces nothing. A test moves a copy into quarantine with quarantined(),
 * calls restore() with the backup's id, then compares the error, the files on disk and the list of
 * backups. Two roads back are covered: a rename out of the backup folder, and a staged copy for
 * the system folder that leaves a marker in the backup. Failures in mid-course come from a
 * FaultInjector kept in an inner block, so that its faults end before the next step.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/copies_env.h"
#include "cleanup/quarantine.h"
#include "support/fault_injector.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;

class RestoreTest : public test::TwoCopiesTest {
 public:
  // EXPECT_TRUE records a failure without leaving the function, so the result is tested again
  // before it is dereferenced. After a failure the caller goes on with an empty Backup.
  Backup quarantined(const fs::path& copy, const fs::path& kept) {
    auto backup = quarantine_path(copy, kept);
    EXPECT_TRUE(backup.ok()) << backup.error();
    return backup.ok() ? *backup : Backup{};
  }

  // The approved folders are worked out anew on each call, so a test that selects another custom
  // folder sees the change in its next restore.
  Result<void> restore(std::string_view id) {
    return restore_copy(quarantine(), id, approved_cleanup_folders(machine.app()), system);
  }
};

TEST_F(RestoreTest, IdsThatCouldNameAnythingElseAreRefusedBeforeAnyRead) {
  const auto approved = approved_cleanup_folders(machine.app());
  FaultInjector faults;
  for (const std::string id : {"", "1-a", "..", "1/2", "-/..", "1 2"}) {
    auto restored = restore_copy(quarantine(), id, approved, system);
    ASSERT_FALSE(restored.ok()) << id;
    EXPECT_EQ(restored.error(), invalid_backup_id_sentence) << id;
  }
  // No fault was injected; the injector serves as a recorder here, and its empty list shows that
  // the ids were refused on their form alone.
  EXPECT_TRUE(faults.calls().empty());
}

TEST_F(RestoreTest, TheRenameRoadRoundTrip) {
  const std::string fingerprint = bundle_fingerprint(user_copy()).value();
  const Backup backup = quarantined(user_copy(), custom_copy());
  auto restored = restore(backup.id);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(bundle_fingerprint(user_copy()).value(), fingerprint);
  // The rename takes bundle.disabled out of the backup, so the record alone remains and no marker
  // is needed to drop the backup from the list.
  EXPECT_EQ(test::names_in(quarantine() / backup.id), std::vector<std::string>{"record.json"});
  EXPECT_TRUE(list_quarantine_backups(quarantine()).empty());
  // The record is still there, so the second call gets as far as the original path and is refused
  // because the restored copy now stands on it.
  auto again = restore(backup.id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), original_occupied_sentence);
}

TEST_F(RestoreTest, RecordsThatDoNotNameAnApprovedPlaceAreRefused) {
  // No record at all.
  fs::create_directories(quarantine() / "1-1");
  auto missing = restore("1-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A record whose id is not its folder's name: listed under its own id, refused under the folder's.
  const Backup backup = quarantined(user_copy(), custom_copy());
  fs::rename(quarantine() / backup.id, quarantine() / "7-7");
  EXPECT_EQ(list_quarantine_backups(quarantine()), std::vector<Backup>{backup});
  auto renamed = restore("7-7");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), not_approved_sentence);
  // The folder gets its own name back because the loop at the end writes edited records under
  // backup.id.
  fs::rename(quarantine() / "7-7", quarantine() / backup.id);

  // The custom folder's copy while another custom folder is selected, then again once it is back.
  test::write_bundle(user_copy());
  // The user copy went into quarantine above, so it was written again to serve as the kept copy
  // here.
  const Backup custom = quarantined(custom_copy(), user_copy());
  machine.select_folder(machine.root() / "elsewhere");
  auto moved = restore(custom.id);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), not_approved_sentence);
  machine.select_custom_folder();
  auto back = restore(custom.id);
  EXPECT_TRUE(back.ok()) << back.error();

  // An upper-case extension or another product's name in the record.
  for (const std::string& original : {(machine.user_folder() / "GRANVEK.VST3").string(),
                                      (machine.user_folder() / "KAVLUN.vst3").string()}) {
    // The id still agrees with the folder, so the refusal can only come from the changed path.
    Backup edited = backup;
    edited.original = original;
    ASSERT_TRUE(save_atomically(quarantine() / backup.id / "record.json", record_text(edited).value()).ok());
    auto refused = restore(backup.id);
    ASSERT_FALSE(refused.ok()) << original;
    EXPECT_EQ(refused.error(), not_approved_sentence) << original;
  }
}

TEST_F(RestoreTest, NothingAtTheOriginalPathIsEverReplaced) {
  const Backup backup = quarantined(user_copy(), custom_copy());
  // A folder, a file and a dangling link. A check that follows links would take the third for a
  // free path.
  const auto occupy = std::vector<std::function<void()>>{
      [&] { fs::create_directories(user_copy()); },
      [&] { std::ofstream(user_copy()) << "mine"; },
      [&] { fs::create_symlink(machine.root() / "gone", user_copy()); },
  };
  for (const auto& put : occupy) {
    put();
    auto refused = restore(backup.id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), original_occupied_sentence);
    // symlink_status looks at the entry itself; fs::exists on the plain path would follow the
    // dangling link and answer false.
    EXPECT_TRUE(fs::exists(fs::symlink_status(user_copy())));
    fs::remove(user_copy());
  }
  // Something appears between the check and the rename: it stays, and so does the backup.
  {
    FaultInjector faults;
    // The action runs just before the rename, when the path has already been found free, so only
    // the rename's own refusal to replace can protect the new file.
    faults.inject(Fault::on(os::FileOp::rename_noreplace).at("*/bundle.disabled").running([&] {
      std::ofstream(user_copy()) << "mine";
    }));
    auto raced = restore(backup.id);
    ASSERT_FALSE(raced.ok());
    EXPECT_EQ(raced.error(), original_occupied_sentence);
  }
  EXPECT_EQ(test::read_file(user_copy()), "mine");
  EXPECT_EQ(list_quarantine_backups(quarantine()).size(), 1u);
  fs::remove(user_copy());

  // Another failed rename keeps the backup.
  {
    FaultInjector faults;
    // EXDEV is 18 on Linux, the number in the sentence below. Unlike an occupied path, this
    // failure is reported with the system's own text.
    faults.inject(Fault::on(os::FileOp::rename_noreplace).at("*/bundle.disabled").with(EXDEV));
    auto failed = restore(backup.id);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "Could not restore the plugin: Invalid cross-device link (os error 18). Backup is preserved.");
  }
  // A changed backup is not put back.
  test::flip_byte(quarantine() / backup.id / "bundle.disabled");
  // Both failed renames left the bundle in the backup, so there is still something to compare, and
  // one flipped byte is enough for a refusal.
  auto changed = restore(backup.id);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), backup_changed_sentence);
  EXPECT_FALSE(fs::exists(user_copy()));
}

TEST_F(RestoreTest, TheSystemRoadPlacesAStagedCopyAndMarksTheBackup) {
  test::write_bundle(system_copy());
  const std::string fingerprint = bundle_fingerprint(system_copy()).value();
  const Backup backup = quarantined(system_copy(), user_copy());
  ASSERT_FALSE(fs::exists(system_copy()));

  // A failed marker save: the plugin is back, the backup stays listed, a second restore is refused.
  {
    FaultInjector faults;
    // The marker is first written under a temporary name, so failing that file's creation stops
    // the restore after the plugin has been placed.
    faults.inject(Fault::on(os::FileOp::create_exclusive).at("*/restored.tmp-*").with(EIO));
    auto unmarked = restore(backup.id);
    ASSERT_FALSE(unmarked.ok());
    EXPECT_EQ(unmarked.error(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(bundle_fingerprint(system_copy()).value(), fingerprint);
  EXPECT_EQ(list_quarantine_backups(quarantine()).size(), 1u);
  EXPECT_EQ(restore(backup.id).error(), original_occupied_sentence);

  // Frees the path for another restore from the same backup, which is possible because this road
  // copies the bundle instead of moving it.
  fs::remove_all(system_copy());
  auto restored = restore(backup.id);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(bundle_fingerprint(system_copy()).value(), fingerprint);
  EXPECT_EQ(test::read_file(quarantine() / backup.id / "restored"), "restored");
  EXPECT_EQ(test::names_in(quarantine() / backup.id),
            (std::vector<std::string>{"bundle.disabled", "record.json", "restored"}));
  EXPECT_TRUE(list_quarantine_backups(quarantine()).empty());
  // One quarantine and three restores were called; three launches fit the restore onto an occupied
  // path being refused before it needs one.
  EXPECT_EQ(elevator.launches().size(), 3u);
}

TEST_F(RestoreTest, TheListSkipsWhatCannotBeRestored) {
  EXPECT_TRUE(list_quarantine_backups(quarantine()).empty());  // no folder yet
  const Backup good = quarantined(user_copy(), custom_copy());
  // Builds a backup folder from parts: bundle adds an empty bundle.disabled, and an empty record
  // means that no record.json is written.
  const auto make = [&](const std::string& name, bool bundle, const std::string& record) {
    const fs::path folder = quarantine() / name;
    fs::create_directories(folder);
    if (bundle) fs::create_directories(folder / "bundle.disabled");
    if (!record.empty()) std::ofstream(folder / "record.json") << record;
    return folder;
  };
  const std::string record = record_text(good).value();
  // Each folder has one defect: a restored marker, no record, no bundle, a record cut short, or a
  // link as its bundle. They carry the id of good, but the 7-7 case above shows that a foreign id
  // alone does not keep a backup off the list.
  std::ofstream(make("1-2", true, record) / "restored") << "restored";
  make("1-3", true, "");
  make("1-4", false, record);
  make("1-5", true, "{\"id\": ");
  fs::create_directories(quarantine() / "1-6");
  fs::create_symlink(machine.root() / "gone", quarantine() / "1-6" / "bundle.disabled");
  std::ofstream(quarantine() / "1-6" / "record.json") << record;
  EXPECT_EQ(list_quarantine_backups(quarantine()), std::vector<Backup>{good});
}

}  // namespace
}  // namespace hub::cleanup
