/*
 * Carries out the page's cleanup commands against the disk as it stands at that call, reusing
 * nothing from an earlier scan. The commands that change files or list everything first get the
 * operations lock's guard from one shared admission step and keep it in a local until they return,
 * so check, scan and change fall under one hold. The work on the files is then left to the
 * quarantine functions, and the first step that fails gives the answer.
 */
#include "cleanup/commands.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace hub::cleanup {
namespace {

// The operations lock and the busy check, in that order; none with the refusal's sentence.
Result<PoisonableLock::Guard> admit(const CleanupContext& context) {
  auto guard = context.lock.take();
  if (!guard) return fail(std::string(poisoned_lock_sentence));
  // Asked only once the lock is held: an answer taken before it could be out of date by the time
  // the hold begins.
  if (context.has_active_jobs() || context.desktop.updating())
    return fail(std::string(cleanup_busy_sentence));
  return std::move(*guard);
}

ScanResult fresh_scan(const CleanupContext& context) {
  return scan_plugin_copies(approved_cleanup_folders(context.app));
}

}  // namespace

json::Value to_json(const CleanupScan& scan) {
  json::Value out = json::Value::object();
  // Set before the loop, so that a scan without entries still gives an empty list.
  out["entries"] = json::Value::array();
  for (const CleanupEntry& entry : scan.entries) out["entries"].push_back(to_json(entry));
  out["folders"] = scan.folders;
  out["warnings"] = scan.warnings;
  out["backups"] = json::Value::array();
  for (const Backup& backup : scan.backups) out["backups"].push_back(to_json(backup));
  return out;
}

Result<CleanupScan> scan_plugin_cleanup(const CleanupContext& context) {
  auto held = admit(context);
  if (!held) return held.failure();
  // Kept in a local because it is used twice: the folders reported below are then exactly those
  // scanned.
  const auto folders = approved_cleanup_folders(context.app);
  ScanResult found = scan_plugin_copies(folders);
  auto quarantine = quarantine_dir(context.app);
  if (!quarantine) return quarantine.failure();
  CleanupScan scan{
      std::move(found.entries), {}, std::move(found.warnings), list_quarantine_backups(*quarantine)};
  for (const engine::TaggedFolder& folder : folders)
    scan.folders.push_back(engine::display_path(folder.path));
  return scan;
}

Result<Backup> quarantine_plugin_copy(const CleanupContext& context, std::string_view id,
                                      std::string_view keep_id, std::string_view fingerprint,
                                      bool daw_closed) {
  if (!daw_closed) return fail(std::string(daw_open_quarantine_sentence));
  auto held = admit(context);
  if (!held) return held.failure();
  // The page's ids are looked up in this scan, so one whose copy has gone since is refused.
  const ScanResult scan = fresh_scan(context);
  auto quarantine = quarantine_dir(context.app);
  if (!quarantine) return quarantine.failure();
  return quarantine_copy(scan.entries, id, keep_id, fingerprint, *quarantine, context.system);
}

Result<void> restore_plugin_copy(const CleanupContext& context, std::string_view id, bool daw_closed) {
  if (!daw_closed) return fail(std::string(daw_open_restore_sentence));
  auto held = admit(context);
  if (!held) return held.failure();
  auto quarantine = quarantine_dir(context.app);
  if (!quarantine) return quarantine.failure();
  return restore_copy(*quarantine, id, approved_cleanup_folders(context.app), context.system);
}

Result<void> reveal_cleanup_copy(const CleanupContext& context, std::string_view id) {
  const ScanResult scan = fresh_scan(context);
  const auto entry = std::find_if(scan.entries.begin(), scan.entries.end(),
                                  [&](const CleanupEntry& candidate) { return candidate.id == id; });
  if (entry == scan.entries.end()) return fail(std::string(reveal_gone_sentence));
  return context.reveal(entry->path);
}

}  // namespace hub::cleanup
