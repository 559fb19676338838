// The journal of a bundle change: pending-commit.json in the data folder, through the one atomic save,
// exists from before an operation's first change to a plugin folder until its end, so that a kill at
// any step is settled at the next start (or before the next job) and the record then names what the
// disk holds.
// - In place, the transaction notes its hidden names and the identity of its staged copy before its
//   first rename (note_change_in_place). Settling finishes the change where its record was saved (the
//   old copy goes) and undoes it where it was not (the new copy goes, the old one comes back), each
//   folder claimed first.
// - On the machine-wide folder the Hub saves the new record in its answer to the helper's commit
//   request, and the helper rolls back when it hears no answer; the Hub notes the operation before its
//   plan goes to the helper and again before that save. The Hub cannot change that folder, so settling
//   judges the disk as the helper's next batch will leave it: a backup beside a destination goes back.
// Threads: the install worker (note, clear, settle before a job) and the setup step (settle, before the
// worker starts); never two at once. It must never save a record it could not read first, never judge a
// change to stand without evidence on the disk, and never act on a note whose destinations lie outside
// the plugin folders the Hub knows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/leftovers.h"
#include "core/store.h"
#include "engine/bundle_verify.h"
#include "engine/placement.h"
#include "platform/base/result.h"

namespace hub::engine {

inline constexpr std::string_view pending_commit_stem = "pending-commit";
inline constexpr std::string_view pending_commit_file_name = "pending-commit.json";
inline constexpr std::string_view note_not_saved_prefix = "Could not note the protected operation: ";
inline constexpr std::string_view change_not_noted_prefix = "Could not note the plugin change: ";

// The note's path in the data folder, or none when the folder is unresolved.
std::optional<std::filesystem::path> pending_commit_path(const AppData& app);

// Notes the protected operation `work` durably: the values that `records` (installed.json as read for
// it) holds under the keys work.records changes, the change, and each placement's destination with the
// digest of the executable it brings (none for a removal). Fails with note_not_saved_prefix and the
// reason; the commit then answers rollback, and before the plan is sent the operation does not start.
Result<void> note_pending_commit(const CommitWork& work, const TextMap& records);

// Notes the change in place `work` durably, as the transaction tells it before its first rename: the
// same as note_pending_commit, with each placement's hidden names and staged copy instead of a digest.
// installed.json is read strictly here (its sentence as it is); a failed save answers
// change_not_noted_prefix and the reason.
Result<void> note_change_in_place(const CommitWork& work, const std::vector<NotedPlacement>& noted);

// The note goes; nothing there is fine. Returns the error of a failed removal (the note is then settled
// later, which gives the same record).
std::error_code clear_pending_commit(const AppData& app);

// Settles a noted operation, waiting up to `wait` for each plugin folder of a change in place. A note
// counts only with evidence: at least one placement, each destination a bundle directly in one of the
// plugin folders the Hub knows (and, in place, hidden names of that bundle). A change in place is then
// finished or undone in its folders as its record says; a protected one stands when every placement
// holds what it brought (the executable with the noted digest; a removal's destination gone) with no
// backup beside it. The changed keys of installed.json then take their new values where the change
// stands, otherwise their noted ones, and the note goes. A note that cannot be read or lacks evidence, a
// folder that cannot be claimed, or a record that cannot be read or saved leaves the note as it is, with
// a line in `log`. No note: nothing happens.
void settle_pending_commit(const AppData& app, const LeftoverLog& log,
                           std::chrono::milliseconds wait = plugin_folder_wait);

}  // namespace hub::engine
