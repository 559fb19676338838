// Quarantine and restore: takes one identical duplicate out of the plugin folders into a backup folder
// of its own under the app-data folder's `plugin-quarantine` (beside a record of where it came from and
// which copy stays), lists the backups that can still be restored, and puts one back. A copy in the
// machine-wide folder is copied to its backup and then removed through the elevated helper; restoring
// there places a staged copy through the helper.
// Threads: a blocking thread of a cleanup command, inside that command's hold of the operations lock
// (through any approval prompt and helper exchange); no lock and no state of its own.
// It must never delete a backup folder, never replace anything at a path by a rename (every rename is
// RENAME_NOREPLACE, without a copy fallback), and never move a copy before its record is on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/scan.h"
#include "core/leftovers.h"
#include "core/store.h"
#include "engine/locations.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::cleanup {

inline constexpr std::string_view quarantine_folder_name = "plugin-quarantine";
inline constexpr std::string_view record_file_name = "record.json";
inline constexpr std::string_view disabled_bundle_name = "bundle.disabled";
inline constexpr std::string_view restored_marker_name = "restored";
inline constexpr std::string_view restored_marker_content = "restored";
inline constexpr std::string_view staging_prefix = "restore-";
// Written before a copy in the machine-wide folder is copied into its backup folder, removed once the
// helper's removal ended, however it ended: one still there names a quarantine that a kill cut off.
inline constexpr std::string_view removal_pending_marker_name = "removal-pending";
inline constexpr std::string_view removal_pending_marker_content = "removal-pending";
inline constexpr std::string_view app_data_missing_sentence = "can't find the app data folder";

inline constexpr std::string_view copy_gone_sentence = "This copy is no longer present. Scan again.";
inline constexpr std::string_view choose_other_keep_sentence = "Choose a different copy to keep.";
inline constexpr std::string_view not_identical_sentence =
    "Only identical copies of the same plugin and format can be quarantined. These copies differ or "
    "changed; scan again and review them manually.";
inline constexpr std::string_view files_changed_sentence =
    "Plugin files changed since the scan. Nothing was moved. Scan again.";
// "{copy path}: {system error text}".
inline constexpr std::string_view could_not_quarantine_sentence =
    "Could not quarantine {}: {}. No copy was deleted. Protected folders require permission; copies on "
    "another drive must be reviewed manually.";
inline constexpr std::string_view backup_verification_sentence =
    "Backup verification failed. Original copy is preserved.";
// A copy whose extension is not exactly ".vst3" could never be restored by name; refused up front.
inline constexpr std::string_view name_not_restorable_sentence =
    "This copy's name could not be restored from quarantine. Nothing was moved; rename or review it "
    "manually.";

inline constexpr std::string_view invalid_backup_id_sentence = "Invalid backup identifier.";
inline constexpr std::string_view not_approved_sentence =
    "Original location is no longer an approved plugin folder. Restore your previous folder setting before "
    "retrying.";
inline constexpr std::string_view original_occupied_sentence =
    "A plugin already exists at the original path. It will not be overwritten.";
inline constexpr std::string_view backup_changed_sentence =
    "Backup contents changed. Review manually; nothing was restored.";
// "{system error text}".
inline constexpr std::string_view could_not_restore_sentence =
    "Could not restore the plugin: {}. Backup is preserved.";
inline constexpr std::string_view missing_bundle_name_sentence = "Missing original bundle name";

// One quarantine record; its JSON keys are the fields, in this order, all text.
struct Backup {
  std::string id;        // the backup folder's name: digits and "-" (new_unique_id)
  std::string original;  // the copy's path text, as the scan reported it
  std::string slug;
  std::string fingerprint;  // shared by the quarantined and the kept copy
  std::string kept_at;      // the path text of the copy that stays

  bool operator==(const Backup&) const = default;
};

json::Value to_json(const Backup& backup);

// The record.json form: two-space indented, keys in field order, no final line break. Fails with the
// JSON writer's text on a field that is not UTF-8.
Result<std::string> record_text(const Backup& backup);

// Reads a record: the five keys present and text (others ignored); a repeated key, another type or
// anything but white space after the object fails with the JSON reader's text.
Result<Backup> read_backup(std::string_view text);

// The elevated installer's two one-operation sessions for the machine-wide folder, wired by the
// application (the elevated library links this one, so it cannot be called directly). Each opens its
// own helper session (one approval) and answers with nothing or the batch client's sentence.
struct SystemCopies {
  // Refuses before anything happens what the helper would refuse: a path outside the system location
  // or not named exactly as the slug's bundle, or an unknown machine-wide folder.
  std::function<Result<void>(std::string_view slug, const std::filesystem::path& bundle)> check;
  // Removes `bundle`; commits only while `backup` and `retained` both fingerprint as `expected`.
  std::function<Result<void>(std::string_view slug, const std::filesystem::path& bundle,
                             const std::filesystem::path& backup, const std::string& expected,
                             const std::filesystem::path& retained)>
      remove;
  // Places `staged` at the absent `destination`; commits only when it fingerprints as `expected` there.
  std::function<Result<void>(std::string_view slug, const std::filesystem::path& staged,
                             const std::filesystem::path& destination, const std::string& expected)>
      restore;
};

// The app-data folder plus plugin-quarantine, without touching the disk; app_data_missing_sentence
// when the app-data folder is unknown.
Result<std::filesystem::path> quarantine_dir(const AppData& app);

// Quarantines the entry `id` of a scan made just before (same hold of the operations lock), keeping
// `keep_id`; both must be identical copies of `fingerprint`, in the scan and again on disk. Refused with
// nothing created: the guard sentences above (busy, unknown or changed copies); on the rename road a name
// whose extension is not exactly ".vst3" (name_not_restorable_sentence); on the system road a copy that is
// not a folder (the system text of ENOTDIR) or one that `system.check` refuses. Later failures leave the
// backup folder with its record (and, on the system road, its copy); the copy stays in place.
Result<Backup> quarantine_copy(const std::vector<CleanupEntry>& entries, std::string_view id,
                               std::string_view keep_id, std::string_view fingerprint,
                               const std::filesystem::path& quarantine, const SystemCopies& system);

// The open backups in listing order: a folder holding `bundle.disabled` (following links), no
// `restored` entry, and a readable record (listed under the id it stores). Never fails: an unlistable
// folder gives the empty list, and anything else is skipped silently.
std::vector<Backup> list_quarantine_backups(const std::filesystem::path& quarantine);

// Settles what kills left in the quarantine folder: in each backup folder the temp files of interrupted
// saves and the staging folders of restores are deleted, and a quarantine cut off on the system road (its
// removal_pending_marker_name still there) is completed when its original is gone (the helper removed
// it after the Hub's commit, which checked the backup copy) or undone otherwise, its copy deleted, so that
// no copy is listed as restorable while its original is in place. The marker goes either way. Anything
// left is a line in `log`. Run at start, before any cleanup command.
void settle_interrupted_quarantines(const std::filesystem::path& quarantine, const LeftoverLog& log);

// Puts the backup `id` back at its original path, which must lie in an approved folder (`approved`, in
// order) for the record's slug and be free; never replaces anything there. On the system road the
// staging folder is created exclusively inside the backup folder and always removed, and the
// `restored` marker is written after the helper committed (its save failure is the answer, the plugin
// being back).
Result<void> restore_copy(const std::filesystem::path& quarantine, std::string_view id,
                          const std::vector<engine::TaggedFolder>& approved, const SystemCopies& system);

}  // namespace hub::cleanup
