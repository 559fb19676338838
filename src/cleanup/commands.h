// The cleanup commands: the scan (`scan_plugin_cleanup`), quarantine (`quarantine_plugin_copy`),
// restore (`restore_plugin_copy`) and reveal (`reveal_cleanup_copy`), each one call of the page.
// Threads: the blocking pool of the async runtime. The scan, quarantine and restore hold the operations
// lock for their whole work (approval prompts and helper exchanges included) and refuse, under it and
// before reading anything, while the install queue has work or a Hub update runs; reveal reads only
// and takes no lock. Lock order: the operations lock, then the queue's (inside has_active_jobs).
// It must never act on a copy that a scan of its own hold did not just find, and never answer the DAW
// guard after taking the lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/quarantine.h"
#include "cleanup/scan.h"
#include "core/interlocks.h"
#include "core/store.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::cleanup {

inline constexpr std::string_view cleanup_busy_sentence = "Wait for installation and Hub updates to finish.";
inline constexpr std::string_view daw_open_quarantine_sentence =
    "Close your DAW before changing plugin files.";
inline constexpr std::string_view daw_open_restore_sentence = "Close your DAW before restoring plugin files.";
inline constexpr std::string_view reveal_gone_sentence = "Copy no longer present. Scan again.";

// What the commands work with; the application wires it once.
struct CleanupContext {
  AppData app;
  OperationsLock& lock;
  const Desktop& desktop;
  // Whether the install queue holds a queued or running job.
  std::function<bool()> has_active_jobs;
  SystemCopies system;
  // Shows a copy in the file manager; the failure's text is the answer.
  std::function<Result<void>(const std::string& path)> reveal;
};

// The scan command's result; all four keys always present, in this order.
struct CleanupScan {
  std::vector<CleanupEntry> entries;
  std::vector<std::string> folders;  // every approved folder's path text, missing ones included
  std::vector<std::string> warnings;
  std::vector<Backup> backups;
};

json::Value to_json(const CleanupScan& scan);

// The scan of every approved folder plus the open backups. Fails with poisoned_lock_sentence,
// cleanup_busy_sentence or the quarantine folder's lookup sentence; changes nothing.
Result<CleanupScan> scan_plugin_cleanup(const CleanupContext& context);

// Quarantines the copy `id`, keeping `keep_id`, after a fresh scan. The DAW guard (nothing locked or
// read) first, then the lock, the busy check and quarantine_copy's sentences.
Result<Backup> quarantine_plugin_copy(const CleanupContext& context, std::string_view id,
                                      std::string_view keep_id, std::string_view fingerprint,
                                      bool daw_closed);

// Restores the backup `id`: the DAW guard, the lock, the busy check, then restore_copy's sentences.
Result<void> restore_plugin_copy(const CleanupContext& context, std::string_view id, bool daw_closed);

// Shows the copy `id` of a fresh scan (no lock, no busy check): reveal_gone_sentence, or the reveal's text.
Result<void> reveal_cleanup_copy(const CleanupContext& context, std::string_view id);

}  // namespace hub::cleanup
