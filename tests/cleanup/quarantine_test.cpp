/*
 * Drives quarantining from a scan's entries to a backup folder holding a record and the disabled
 * bundle, and checks what stays on disk at each point of failure. A copy in the per-user folder is
 * moved by a rename in this process; one in the machine-wide folder is copied, verified and then
 * removed by the elevated helper. The tests follow that order: guards on the entries, a second
 * look at the disk, either road, then the record format and the settling of interrupted runs. Most
 * take a scan first and inject faults afterwards, so that the scan itself is not disturbed.
 */
#include "cleanup/quarantine.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/copies_env.h"
#include "core/store.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;

using QuarantineTest = test::TwoCopiesTest;

// Works on hand-made entries instead of a scan, so each refusal can be traced to one differing
// field.
TEST_F(QuarantineTest, GuardsRefuseBeforeAnythingIsCreated) {
  // Builds an entry that has either a fingerprint or a problem text; passing no fingerprint stands
  // for a copy that could not be inspected.
  const auto entry = [](std::string id, std::string slug, std::string format, std::optional<std::string> fp) {
    CleanupEntry made;
    made.id = std::move(id);
    made.slug = std::move(slug);
    made.format = std::move(format);
    // Nothing exists at these paths. Had the disk been read before the guards, the answers would
    // be about missing files and not the expected sentences.
    made.path = "/nowhere/" + made.id + ".vst3";
    made.fingerprint = std::move(fp);
    if (!made.fingerprint) made.problem = std::string(symbolic_link_sentence);
    return made;
  };
  const std::vector<CleanupEntry> entries{
      entry("a", "GRANVEK", "vst3", "f"), entry("b", "GRANVEK", "vst3", "f"),
      entry("c", "GRANVEK", "vst2", "f"), entry("d", "KAVLUN", "vst3", "f"),
      entry("e", "GRANVEK", "vst3", std::nullopt)};
  struct Case {
    std::string id, keep, fingerprint;
    std::string_view sentence;
  };
  // "z" names no entry, as the copy or as the kept one, and "a" cannot be kept in place of itself.
  // Against "a", entry "c" differs in format, "d" in slug, and "e" has no fingerprint, which is
  // refused on either side. In the last row the entries match, but the caller's "g" is not the "f"
  // that was scanned.
  const std::vector<Case> cases{
      {"z", "b", "f", copy_gone_sentence},         {"a", "a", "f", choose_other_keep_sentence},
      {"a", "z", "f", choose_other_keep_sentence}, {"a", "c", "f", not_identical_sentence},
      {"a", "d", "f", not_identical_sentence},     {"a", "e", "f", not_identical_sentence},
      {"e", "a", "f", not_identical_sentence},     {"a", "b", "g", not_identical_sentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " keep " + c.keep);
    auto result = quarantine_copy(entries, c.id, c.keep, c.fingerprint, quarantine(), system);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.sentence);
  }
  EXPECT_FALSE(fs::exists(quarantine()));
}

// The entries are out of date but agree with each other, so the guards on them pass and the
// refusal has to come from reading the bundles again.
TEST_F(QuarantineTest, AChangeAfterTheScanIsCaughtOnDisk) {
  // Each copy is changed in turn, because the kept one must be checked too: removing a copy whose
  // twin has changed would lose its content.
  for (const fs::path& changed : {user_copy(), custom_copy()}) {
    SCOPED_TRACE(changed.string());
    const ScanResult scan = test::scan_machine(machine);
    const CleanupEntry copy = test::entry_at(scan, user_copy());
    const CleanupEntry kept = test::entry_at(scan, custom_copy());
    // Turns "MZ 1" into "XZ 1". The size stays the same, so the change shows in the content alone.
    test::flip_byte(changed);
    auto result = quarantine_copy(scan.entries, copy.id, kept.id, *copy.fingerprint, quarantine(), system);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), files_changed_sentence);
    EXPECT_FALSE(fs::exists(quarantine()));
    // Writes the executable anew, so the next round starts with two identical bundles again.
    test::write_bundle(changed);
  }
}

TEST_F(QuarantineTest, TheRenameRoadMovesTheCopyBesideItsRecord) {
  // Taken beforehand, since the copy is gone from this path once the call succeeds.
  const std::string fingerprint = bundle_fingerprint(user_copy()).value();
  auto backup = quarantine_path(user_copy(), custom_copy());
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_EQ(backup->original, user_copy().string());
  EXPECT_EQ(backup->slug, "GRANVEK");
  EXPECT_EQ(backup->fingerprint, fingerprint);
  EXPECT_EQ(backup->kept_at, custom_copy().string());
  const fs::path folder = quarantine() / backup->id;
  // Pins the record to the byte: five fields in this order, indented by two spaces, with no line
  // break at the end.
  EXPECT_EQ(test::read_file(folder / "record.json"),
            "{\n  \"id\": \"" + backup->id + "\",\n  \"original\": \"" + user_copy().string() +
                "\",\n  \"slug\": \"GRANVEK\",\n  \"fingerprint\": \"" + fingerprint +
                "\",\n  \"kept_at\": \"" + custom_copy().string() + "\"\n}");
  EXPECT_FALSE(fs::exists(user_copy()));
  // The bundle has a new name in the backup folder, yet its fingerprint is unchanged, because a
  // bundle's own name is not part of the hashed stream.
  EXPECT_EQ(bundle_fingerprint(folder / "bundle.disabled").value(), fingerprint);
  EXPECT_EQ(list_quarantine_backups(quarantine()), std::vector<Backup>{*backup});
  EXPECT_TRUE(elevator.launches().empty());
}

TEST_F(QuarantineTest, FaultsOnTheRenameRoadLeaveTheCopyInPlace) {
  struct Case {
    Fault fault;
    std::string sentence;
    std::vector<std::string> left;  // in the backup folder
  };
  // The first two faults hit the final move, when the record is already written, so `record.json`
  // stays behind. The other two strike earlier, while the backup folder or the temporary record is
  // being created. An empty `left` skips the comparison of the folder's content below.
  const std::vector<Case> cases{
      {Fault::on(os::FileOp::rename_noreplace).at("*/GRANVEK.vst3").with(EXDEV),
       "Could not quarantine " + user_copy().string() +
           ": Invalid cross-device link (os error 18). No copy was deleted. Protected folders require "
           "permission; copies on another drive must be reviewed manually.",
       {"record.json"}},
      {Fault::on(os::FileOp::rename_noreplace).at("*/GRANVEK.vst3").with(EACCES),
       "Could not quarantine " + user_copy().string() +
           ": Permission denied (os error 13). No copy was deleted. Protected folders require permission; "
           "copies on another drive must be reviewed manually.",
       {"record.json"}},
      {Fault::on(os::FileOp::create_directories).at("*/plugin-quarantine/*").with(EACCES),
       "Permission denied (os error 13)",
       {}},
      {Fault::on(os::FileOp::create_exclusive).at("*/record.tmp-*").with(ENOSPC),
       "No space left on device (os error 28)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    // Clears what the previous case left, so the single folder expected below belongs to this
    // case.
    fs::remove_all(quarantine());
    const ScanResult scan = test::scan_machine(machine);
    const CleanupEntry copy = test::entry_at(scan, user_copy());
    const CleanupEntry kept = test::entry_at(scan, custom_copy());
    // Created after the scan and destroyed at the end of the round, so the fault can hit just the
    // quarantine and the checks after it.
    FaultInjector faults;
    faults.inject(c.fault);
    auto result = quarantine_copy(scan.entries, copy.id, kept.id, *copy.fingerprint, quarantine(), system);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(bundle_fingerprint(user_copy()).value(), *copy.fingerprint);
    const auto folders = test::names_in(quarantine());
    if (!c.left.empty()) {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(test::names_in(quarantine() / folders[0]), c.left);
    }
    // A folder that holds a record without its bundle is not listed as a backup.
    EXPECT_TRUE(list_quarantine_backups(quarantine()).empty());
  }
}

TEST_F(QuarantineTest, CopiesThatCouldNeverComeBackAreRefusedUpFront) {
  // The rename road: an extension that restore would never accept.
  fs::remove_all(user_copy());
  // The content is the same as the kept copy's and the fingerprint ignores the bundle's own name,
  // so the uppercase extension is what leads to the refusal.
  fs::copy(custom_copy(), machine.user_folder() / "GRANVEK.VST3", fs::copy_options::recursive);
  auto shouted = quarantine_path(machine.user_folder() / "GRANVEK.VST3", custom_copy());
  ASSERT_FALSE(shouted.ok());
  EXPECT_EQ(shouted.error(), name_not_restorable_sentence);

  // The system road: a single file, and a historical name that the helper would refuse.
  const fs::path vendor = system_copy().parent_path();
  fs::create_directories(vendor);
  // Two single-file bundles with the same two bytes: they match as copies, and the refusal is
  // about the one to be removed not being a folder.
  std::ofstream(vendor / "Quilmo.vst3") << "MZ";
  std::ofstream(machine.user_folder() / "Quilmo.vst3") << "MZ";
  auto single = quarantine_path(vendor / "Quilmo.vst3", machine.user_folder() / "Quilmo.vst3");
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), "Not a directory (os error 20)");

  fs::copy(custom_copy(), vendor / "Granvek.vst3", fs::copy_options::recursive);
  auto historical = quarantine_path(vendor / "Granvek.vst3", custom_copy());
  ASSERT_FALSE(historical.ok());
  EXPECT_EQ(historical.error(), elevated::historical_filename_sentence);

  // Covers the three attempts together: each was refused before a backup folder was made and
  // before the user could be asked for approval.
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_TRUE(elevator.launches().empty());
}

TEST_F(QuarantineTest, TheSystemRoadCopiesVerifiesAndRemovesThroughTheHelper) {
  test::write_bundle(system_copy());
  const std::string fingerprint = bundle_fingerprint(system_copy()).value();
  auto backup = quarantine_path(system_copy(), user_copy());
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_FALSE(fs::exists(system_copy()));
  EXPECT_EQ(bundle_fingerprint(quarantine() / backup->id / "bundle.disabled").value(), fingerprint);
  EXPECT_EQ(list_quarantine_backups(quarantine()), std::vector<Backup>{*backup});
  // One launch does the whole removal, so the user is asked at most once per copy.
  EXPECT_EQ(elevator.launches().size(), 1u);
}

// Two failures in a row against the same machine-wide copy, so the backups add up: one after the
// refused approval, two after the failed commit.
TEST_F(QuarantineTest, AFailedSystemRemovalLeavesTheCopyAndAListedBackup) {
  test::write_bundle(system_copy());
  // Refused approval.
  elevator.writable = false;
  elevator.pkexec = test::RecordingElevator::Pkexec::dismiss;
  auto refused = quarantine_path(system_copy(), user_copy());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), elevated::approval_cancelled_sentence);
  EXPECT_TRUE(fs::exists(system_copy()));
  // The backup was complete before approval was asked for, so it stays listed although the
  // original was not removed.
  EXPECT_EQ(list_quarantine_backups(quarantine()).size(), 1u);

  // The kept copy changes between the removal and the commit check: the helper puts the copy back.
  elevator.writable = true;
  // The scan runs before the injector exists, so its own looks at the kept copy do not use up the
  // call count of the fault below.
  const ScanResult scan = test::scan_machine(machine);
  const CleanupEntry copy = test::entry_at(scan, system_copy());
  const CleanupEntry kept = test::entry_at(scan, user_copy());
  FaultInjector faults;
  // The kept copy's root is looked at once on disk before the move and once more at the commit.
  faults.inject(Fault::on(os::FileOp::status).at(user_copy().string()).on_call(2).running([this] {
    test::flip_byte(user_copy());
  }));
  auto changed = quarantine_copy(scan.entries, copy.id, kept.id, *copy.fingerprint, quarantine(), system);
  ASSERT_FALSE(changed.ok());
  // The commit error wraps the helper's reason, which ends with its own full stop, hence the two
  // in a row. The comparison is exact, so a change to either text shows up here.
  EXPECT_EQ(changed.error(),
            "Could not save the install record: The backup or retained copy changed. Original installation "
            "restored.. Install record was not committed; previous installation restored. Previous "
            "installation preserved.");
  EXPECT_EQ(bundle_fingerprint(system_copy()).value(), *copy.fingerprint);
  EXPECT_EQ(list_quarantine_backups(quarantine()).size(), 2u);
}

TEST(BackupRecord, ReadsOnlyCompleteRecords) {
  // In the raw string `\\` is the JSON escape for one backslash, so the path is read with single
  // ones and written back with doubled ones. The unknown field "x" is accepted on reading and
  // missing from the text written again.
  const std::string good =
      R"({"id":"1-2-3","original":"C:\\a\\GRANVEK.vst3","slug":"GRANVEK","fingerprint":"f","kept_at":"k","x":1})";
  auto read = read_backup(good);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->original, "C:\\a\\GRANVEK.vst3");
  EXPECT_EQ(
      record_text(*read).value(),
      "{\n  \"id\": \"1-2-3\",\n  \"original\": \"C:\\\\a\\\\GRANVEK.vst3\",\n  \"slug\": \"GRANVEK\",\n"
      "  \"fingerprint\": \"f\",\n  \"kept_at\": \"k\"\n}");
  // In order: `kept_at` missing, `kept_at` as a number, the key "id" given twice, text after the
  // closing brace, and an array in place of an object.
  const std::vector<std::string> bad{
      R"({"id":"1","original":"o","slug":"s","fingerprint":"f"})",
      R"({"id":"1","original":"o","slug":"s","fingerprint":"f","kept_at":2})",
      R"({"id":"1","id":"2","original":"o","slug":"s","fingerprint":"f","kept_at":"k"})",
      R"({"id":"1","original":"o","slug":"s","fingerprint":"f","kept_at":"k"} x)",
      R"(["id"])",
  };
  for (const std::string& text : bad) EXPECT_FALSE(read_backup(text).ok()) << text;
  // Tries each proper prefix, from the empty text to the one lacking just the closing brace, so a
  // record cut short at any byte is refused.
  for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(read_backup(good.substr(0, cut)).ok());
}

// Backup folders as kills left them, settled at the next start: only a quarantine whose marker says it
// was cut off on the system road is completed or undone; a finished one stays listed even when a copy
// has come back to its original path since.
TEST(InterruptedQuarantine, IsCompletedOrUndoneByWhatItsOriginalPathHolds) {
  struct Case {
    const char* label;
    bool pending;         // the removal marker is still there
    bool original_there;  // something stands at the original path
    bool helper_backup;   // the helper's backup of the original waits beside it
    bool listed;          // afterwards
  };
  // With the marker present, a copy at the original path or the helper's backup beside it means
  // the original is not lost, so the quarantined bundle is dropped. With neither, the quarantined
  // bundle is the last copy and becomes a listed backup. Without the marker the original path does
  // not matter: the last row keeps its bundle although something stands there.
  const std::vector<Case> cases = {
      {"cut off before the helper removed the original", true, true, false, false},
      {"cut off while the helper held the original aside", true, false, true, false},
      {"cut off once the helper had removed the original", true, false, false, true},
      {"finished, a copy reinstalled at the original path since", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir home;
    const fs::path quarantine = home / "plugin-quarantine";
    const fs::path folder = quarantine / "7-8-9";
    const fs::path original = home / "plugins" / "GRANVEK.vst3";
    // The fingerprint "f" cannot be the hash of the bundle made below, yet two cases end up
    // listed, so neither settling nor listing compares the two.
    const Backup record{.id = "7-8-9",
                        .original = original.string(),
                        .slug = "GRANVEK",
                        .fingerprint = "f",
                        .kept_at = (home / "kept" / "GRANVEK.vst3").string()};
    fs::create_directories(folder / disabled_bundle_name / "Contents");
    ASSERT_TRUE(save_atomically(folder / record_file_name, record_text(record).value()));
    if (c.pending) ASSERT_TRUE(save_atomically(folder / removal_pending_marker_name, "removal-pending"));
    // This half-written record and the restore folder below are leftovers present in each case.
    // They must go whatever the outcome, also for a finished quarantine that has no marker.
    ASSERT_TRUE(save_atomically(folder / "record.tmp-1-2-3", "half"));
    fs::create_directories(folder / "restore-4-5-6" / "GRANVEK.vst3");
    fs::create_directories(original.parent_path());
    if (c.original_there) fs::create_directories(original / "Contents");
    // The helper's backup is recognised by its name beside the original: a dot, the bundle's name,
    // then ".backup-" and an id.
    if (c.helper_backup) fs::create_directories(original.parent_path() / ".GRANVEK.vst3.backup-1-1-1");

    std::vector<std::string> log;
    settle_interrupted_quarantines(quarantine, [&log](const std::string& line) { log.push_back(line); });
    // `log.front()` is evaluated just when the expectation fails, and then the log has at least
    // one line.
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_EQ(list_quarantine_backups(quarantine).size(), c.listed ? 1u : 0u);
    EXPECT_EQ(fs::exists(folder / disabled_bundle_name), c.listed);
    // The record outlives an undone quarantine. It is the missing bundle that takes the folder off
    // the list.
    EXPECT_TRUE(fs::exists(folder / record_file_name));
    EXPECT_FALSE(fs::exists(folder / removal_pending_marker_name));
    EXPECT_FALSE(fs::exists(folder / "record.tmp-1-2-3"));
    EXPECT_FALSE(fs::exists(folder / "restore-4-5-6"));
    EXPECT_EQ(fs::exists(original), c.original_there);  // the original itself is never touched here
  }
}

}  // namespace
}  // namespace hub::cleanup
