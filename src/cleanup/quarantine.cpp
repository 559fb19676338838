/*
 * Takes one of two identical bundles out of use, puts it back on request, and settles what an
 * interrupted run left behind. Each backup has its own folder, named by its id, with a record of
 * where the bundle came from, the disabled bundle and sometimes a marker. Outside system locations
 * the bundle moves by a single rename; in them it is copied, and the system calls change the
 * original. The record is saved before the bundle moves, so a stored bundle can be traced to its
 * place. Markers carry the state between runs: one tells that a removal was under way, the other
 * hides a restored backup.
 */
#include "cleanup/quarantine.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "cleanup/fingerprint.h"
#include "core/kill_points.h"
#include "core/unique_id.h"
#include "engine/bundle_verify.h"
#include "engine/leftovers.h"
#include "engine/placement.h"
#include "platform/base/sentence.h"
#include "platform/base/utf8.h"
#include "platform/json/reader.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view bundle_extension = ".vst3";

// The result points into `entries`, so it holds only while that vector lives unchanged; null when
// no entry has the id. With `other_than` left empty, the id alone decides.
const CleanupEntry* find_entry(const std::vector<CleanupEntry>& entries, std::string_view id,
                               std::string_view other_than = {}) {
  for (const CleanupEntry& entry : entries) {
    if (entry.id == id && (other_than.empty() || entry.id != other_than)) return &entry;
  }
  return nullptr;
}

// What can be refused before anything is created, by the road the copy takes.
Result<void> check_road(const CleanupEntry& copy, const SystemCopies& system) {
  const fs::path path(copy.path);
  // A copy outside the system locations needs no helper, so its name is the only thing tested
  // here.
  if (!engine::is_system_location(path)) {
    if (!path.native().ends_with(bundle_extension)) return fail(std::string(name_not_restorable_sentence));
    return ok();
  }
  const auto status = os::file_ops().status(path);
  if (!status.ok()) return fail(os::io_error_text(status.error));
  // The system road copies and removes a folder tree, so a copy that is a single file is refused
  // with the "not a directory" text.
  if (status.value.kind != os::FileKind::directory) return fail(os::io_error_text(ENOTDIR));
  return system.check(copy.slug, path);
}

// The id becomes part of a path, so only digits and hyphens pass: "17-2" does, while "../x" could
// lead out of the quarantine folder. An empty id is refused because it would name the quarantine
// folder itself.
bool valid_backup_id(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Step 4 of a restore: the first approved folder that is the original's parent with its extension as
// tag must hold a name of the record's product.
bool location_approved(const Backup& record, const std::vector<engine::TaggedFolder>& approved) {
  const fs::path original(record.original);
  const std::string extension = original.extension().native();
  // A name without an extension gives "" and "Name." gives ".": neither leaves a tag. The test
  // also keeps substr(1) within the text; ".vst3" becomes "vst3".
  if (extension.size() < 2) return false;
  const std::string_view tag = std::string_view(extension).substr(1);
  const auto folder = std::find_if(approved.begin(), approved.end(), [&](const engine::TaggedFolder& f) {
    return f.format == tag && engine::same_path(f.path, original.parent_path());
  });
  if (folder == approved.end()) return false;
  const std::string stem = original.stem().native();
  if (!is_valid_utf8(stem)) return false;
  const auto product = product_by_bundle_name(stem);
  // The name must lead to the same product as the record, so a record whose path and slug disagree
  // cannot put a bundle back.
  return product && product->slug == record.slug;
}

// The backup is copied, not moved: the helper is given a staged copy that bears the original's
// file name, and the disabled bundle stays where it is. That is why a marker, and not the bundle's
// absence, tells that this backup was restored.
Result<void> restore_through_helper(const fs::path& backup_folder, const Backup& record,
                                    const SystemCopies& system) {
  const fs::path staging = backup_folder / (std::string(staging_prefix) + new_unique_id());
  if (auto error = os::file_ops().create_directory(staging)) return fail(os::io_error_text(error));
  // The staging folder goes again whatever happens; an error of that removal changes no answer.
  struct Cleanup {
    // References to locals declared before this object, which therefore outlive its destructor.
    const fs::path& tree;
    const fs::path& root;
    ~Cleanup() { (void)engine::remove_tree_within(tree, root); }
  } cleanup{staging, backup_folder};
  const fs::path original(record.original);
  const fs::path name = original.filename();
  if (name.empty()) return fail(std::string(missing_bundle_name_sentence));
  const fs::path staged = staging / name;
  if (auto error = engine::copy_dir_recursive(backup_folder / disabled_bundle_name, staged))
    return fail(os::io_error_text(error));
  if (auto placed = system.restore(record.slug, staged, original, record.fingerprint); !placed) return placed;
  // Written only after the helper succeeded: a marker set earlier would hide the backup from the
  // list although a failed restore left it still needed.
  return save_atomically(backup_folder / restored_marker_name, restored_marker_content);
}

}  // namespace

json::Value to_json(const Backup& backup) {
  json::Value out = json::Value::object();
  out["id"] = backup.id;
  out["original"] = backup.original;
  out["slug"] = backup.slug;
  out["fingerprint"] = backup.fingerprint;
  out["kept_at"] = backup.kept_at;
  return out;
}

Result<std::string> record_text(const Backup& backup) { return json::dump_pretty(to_json(backup)); }

Result<Backup> read_backup(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return value.failure();
  json::ObjectReader in(*value);
  Backup backup{.id = in.text("id"),
                .original = in.text("original"),
                .slug = in.text("slug"),
                .fingerprint = in.text("fingerprint"),
                .kept_at = in.text("kept_at")};
  // The fields count only once the reader has finished without a failure, so no partly read record
  // leaves this function.
  if (auto done = in.finish(); !done) return done.failure();
  return backup;
}

Result<fs::path> quarantine_dir(const AppData& app) {
  if (!app.dir()) return fail(std::string(app_data_missing_sentence));
  return *app.dir() / quarantine_folder_name;
}

Result<Backup> quarantine_copy(const std::vector<CleanupEntry>& entries, std::string_view id,
                               std::string_view keep_id, std::string_view fingerprint,
                               const fs::path& quarantine, const SystemCopies& system) {
  const CleanupEntry* copy = find_entry(entries, id);
  if (copy == nullptr) return fail(std::string(copy_gone_sentence));
  // Naming the same copy twice counts as naming none to keep, since quarantining it would then
  // leave no copy in use.
  const CleanupEntry* kept = keep_id == id ? nullptr : find_entry(entries, keep_id);
  if (kept == nullptr) return fail(std::string(choose_other_keep_sentence));
  // Both entries must carry the fingerprint the caller passed, not just match each other: if both
  // copies changed alike since the page's scan, the request is still refused.
  if (copy->slug != kept->slug || copy->format != kept->format || copy->fingerprint != fingerprint ||
      kept->fingerprint != fingerprint)
    return fail(std::string(not_identical_sentence));
  // The scan took its fingerprints earlier, so both trees are read again: this one to be sure what
  // is taken away, the kept one to be sure an identical copy remains.
  if (auto same = fingerprint_matches(copy->path, fingerprint, files_changed_sentence); !same)
    return same.failure();
  if (auto same = fingerprint_matches(kept->path, fingerprint, files_changed_sentence); !same)
    return same.failure();
  // Tested before the backup folder is created, so a refusal here leaves nothing on disk.
  if (auto road = check_road(*copy, system); !road) return road.failure();

  Backup record{.id = new_unique_id(),
                .original = copy->path,
                .slug = copy->slug,
                .fingerprint = std::string(fingerprint),
                .kept_at = kept->path};
  const fs::path folder = quarantine / record.id;
  if (auto error = os::file_ops().create_directories(folder)) return fail(os::io_error_text(error));
  auto text = record_text(record);
  if (!text) return text.failure();
  // If the process ends after the move, the record already tells where the bundle belongs. If a
  // later step fails before a bundle arrives, the folder keeps just its record and the listing
  // passes over it.
  if (auto saved = save_atomically(folder / record_file_name, *text); !saved) return saved.failure();

  const fs::path source(copy->path);
  const fs::path disabled = folder / disabled_bundle_name;
  if (!engine::is_system_location(source)) {
    // Never replaces anything at the target, and the bundle is not seen half moved, so this road
    // needs no marker.
    if (auto error = os::file_ops().rename_noreplace(source, disabled))
      return fail(fill_sentence(could_not_quarantine_sentence, {copy->path, os::io_error_text(error)}));
    return record;
  }
  const fs::path pending = folder / removal_pending_marker_name;
  // Saved before copying starts, so that from here on an abrupt end leaves a sign for
  // settle_interrupted_quarantines.
  if (auto saved = save_atomically(pending, removal_pending_marker_content); !saved) return saved.failure();
  // The removal ended, one way or the other: what is on disk is what the answer says.
  struct Ended {
    const fs::path& marker;
    // Runs on each return below, failed or not, but not when the process is killed; a marker found
    // later therefore points to an interrupted run.
    ~Ended() { (void)os::file_ops().remove(marker); }
  } ended{pending};
  if (auto error = engine::copy_dir_recursive(source, disabled)) return fail(os::io_error_text(error));
  // The copy is read back before the original is touched, since afterwards it is the backup that a
  // restore relies on.
  if (auto same = fingerprint_matches(disabled, fingerprint, backup_verification_sentence); !same)
    return same.failure();
  // The original and its verified copy both exist here. Ended at this point, the next settling
  // finds the original in place and deletes the copy.
  kill_points::reach(kill_points::quarantine_copied);
  if (auto removed = system.remove(copy->slug, source, disabled, record.fingerprint, kept->path); !removed)
    return removed.failure();
  return record;
}

std::vector<Backup> list_quarantine_backups(const fs::path& quarantine) {
  std::vector<Backup> backups;
  // A quarantine folder that cannot be opened, such as one not created yet, gives an empty list
  // and no failure.
  auto opened = os::open_folder(quarantine, os::Links::follow);
  if (!opened.ok()) return backups;
  // Only the entries that hold a bundle are taken from the listing, so that however many others the
  // folder has, none of them is held; one buffer serves the test of every name.
  std::string probe;
  const auto holds_bundle = [&opened, &probe](std::string_view name) {
    // Builds a path relative to the open quarantine folder: the entry "17-2" is tested as "17-2/"
    // followed by the disabled bundle's name.
    probe.assign(name).append("/").append(disabled_bundle_name);
    return os::exists_following_links_at(opened.value, probe);
  };
  auto listing = os::file_ops().list_folder(opened.value, os::every_entry, holds_bundle);
  if (!listing.ok()) return backups;
  for (const os::FolderEntry& item : listing.value.entries) {
    const fs::path folder = quarantine / item.name;
    // A restore through the helper leaves the bundle in the backup folder, so the test above does
    // not drop it; the marker does.
    if (os::file_ops().status(folder / restored_marker_name).ok()) continue;
    auto text = os::file_ops().read_file(folder / record_file_name);
    if (!text.ok()) continue;
    auto record = read_backup(text.value);
    if (record) backups.push_back(std::move(record).value());
  }
  return backups;
}

void settle_interrupted_quarantines(const fs::path& quarantine, const LeftoverLog& log) {
  const auto tell = [&log](const std::string& line) {
    if (log) log(line);
  };
  // Only backup folders' names are kept from the listing, however wide the quarantine folder.
  auto listing =
      os::list_folder_at_path(quarantine, [](std::string_view name) { return is_unique_id_form(name); });
  if (!listing.ok()) return;
  for (const os::FolderEntry& item : listing.value.entries) {
    if (!is_unique_id_form(item.name) || item.status.kind != os::FileKind::directory) continue;
    const fs::path folder = quarantine / item.name;
    // Done before the folder is listed, so that the listing shows the state after any unfinished
    // save has been settled.
    settle_interrupted_saves(folder, {"record", restored_marker_name, removal_pending_marker_name}, log);
    // A link in the place of a backup folder is skipped, and the removals below work from this
    // open folder, not from a path that could come to mean another one.
    auto opened = os::open_folder(folder, os::Links::refuse);
    if (!opened.ok()) continue;
    auto entries = os::file_ops().list_folder(opened.value, os::every_entry, [](std::string_view name) {
      return name == removal_pending_marker_name || name.starts_with(staging_prefix);
    });
    if (!entries.ok()) continue;
    bool pending = false;
    for (const os::FolderEntry& entry : entries.value.entries) {
      if (entry.name == removal_pending_marker_name) pending = true;
      // The prefix alone is not enough: the rest must have the form of a unique id, as
      // restore_through_helper gives it, so other names that begin alike are left.
      if (!entry.name.starts_with(staging_prefix) ||
          !is_unique_id_form(std::string_view(entry.name).substr(staging_prefix.size())))
        continue;
      if (auto error = os::remove_tree_at(opened.value, entry.name))
        tell("Left " + (folder / entry.name).string() + ": " + os::io_error_text(error));
    }
    if (!pending) continue;
    auto text = os::file_ops().read_file(folder / record_file_name);
    auto record = text.ok() ? read_backup(text.value) : Result<Backup>(fail(os::io_error_text(text.error)));
    // Without the record the original's path is unknown, so the copy and the marker both stay and
    // a later run can try again.
    if (!record) {
      tell("Left " + (folder / removal_pending_marker_name).string() + ": " + record.error());
      continue;
    }
    // The original is still there, or the helper's own backup of it waits beside it to be put back:
    // the removal did not happen, and the copy goes.
    const fs::path original(record->original);
    const auto there = os::file_ops().status(original);
    bool in_place = there.ok() || !os::is_not_found(there.error);
    if (!in_place) {
      auto beside = os::list_folder_at_path(original.parent_path());
      // If the parent folder cannot be listed, `in_place` stays false and the copy is kept.
      if (beside.ok()) {
        for (const os::FolderEntry& entry : beside.value.entries) {
          auto sibling = engine::parse_hidden_sibling(entry.name);
          // Only a backup sibling of this very bundle name counts; those of other bundles in the
          // same folder say nothing about this removal.
          if (sibling && sibling->backup && sibling->bundle == original.filename().native()) in_place = true;
        }
      }
    }
    // Otherwise the removal did happen: the copy stays, and with its record it is listed as an
    // ordinary backup.
    if (in_place) {
      if (auto error = os::remove_tree_at(opened.value, std::string(disabled_bundle_name))) {
        tell("Left " + (folder / disabled_bundle_name).string() + ": " + os::io_error_text(error));
        // The marker stays with a copy that could not be deleted, so the next run decides again.
        continue;
      }
    }
    // Last of all: if the process ends before this, the marker remains and the same steps can be
    // repeated.
    if (auto error = os::file_ops().remove_at(opened.value, std::string(removal_pending_marker_name),
                                              os::FileKind::regular))
      tell("Left " + (folder / removal_pending_marker_name).string() + ": " + os::io_error_text(error));
  }
}

Result<void> restore_copy(const fs::path& quarantine, std::string_view id,
                          const std::vector<engine::TaggedFolder>& approved, const SystemCopies& system) {
  if (!valid_backup_id(id)) return fail(std::string(invalid_backup_id_sentence));
  const fs::path folder = quarantine / id;
  auto text = os::file_ops().read_file(folder / record_file_name);
  if (!text.ok()) return fail(os::io_error_text(text.error));
  auto record = read_backup(text.value);
  if (!record) return record.failure();
  // The record is a file on disk, so its id must match the folder it was read from, and its path
  // is tested against the folders approved now, not those at the time of quarantine.
  if (record->id != id || !location_approved(*record, approved))
    return fail(std::string(not_approved_sentence));
  const fs::path original(record->original);
  // Only a clear "not found" lets the restore go on. Anything present refuses it, and a failed
  // look, such as a denied permission, is reported as its own error.
  if (const auto there = os::file_ops().status(original); there.ok()) {
    return fail(std::string(original_occupied_sentence));
  } else if (!os::is_not_found(there.error)) {
    return fail(os::io_error_text(there.error));
  }
  const fs::path disabled = folder / disabled_bundle_name;
  // Checked before either road is taken, so a backup altered since its quarantine does not reach
  // the plugin folder.
  if (auto same = fingerprint_matches(disabled, record->fingerprint, backup_changed_sentence); !same)
    return same;
  if (engine::is_system_location(original)) return restore_through_helper(folder, *record, system);
  // Takes the bundle out of the backup folder, which removes the backup from the list without a
  // marker.
  if (auto error = os::file_ops().rename_noreplace(disabled, original)) {
    // Something appeared at the original path since the check: it stays, and so does the backup.
    if (error == std::errc::file_exists) return fail(std::string(original_occupied_sentence));
    return fail(fill_sentence(could_not_restore_sentence, {os::io_error_text(error)}));
  }
  return ok();
}

}  // namespace hub::cleanup
