// The commit window of a protected operation, journalled. On the machine-wide folder the Hub saves the
// new install record in its answer to the helper's commit request; a Hub killed between that save and its
// answer never answers, and the helper rolls back. So before that save the Hub notes the operation in its
// data folder (pending-commit.json, through the one atomic save), and the note goes once the helper's
// "done" was read and the record settled. A note that is still there at the next start, or before the
// next operation, is settled against the disk as a failed operation is: the record names the release the
// disk holds.
// Threads: the install worker (note, clear, settle before a job) and the setup step (settle, before the
// worker starts); never two at once. It must never save a record it could not read first, and never
// judge a change to stand without evidence on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/leftovers.h"
#include "core/store.h"
#include "engine/bundle_verify.h"
#include "platform/base/result.h"

namespace hub::engine {

inline constexpr std::string_view pending_commit_stem = "pending-commit";
inline constexpr std::string_view pending_commit_file_name = "pending-commit.json";
inline constexpr std::string_view note_not_saved_prefix = "Could not note the protected operation: ";

// The note's path in the data folder, or none when the folder is unresolved.
std::optional<std::filesystem::path> pending_commit_path(const AppData& app);

// Notes `work` as awaiting the helper's commit, durably: the values that `records` (installed.json as
// read for this commit) holds under the keys work.records changes, the change, and each placement's
// destination with the digest of the executable it brings (none for a removal). Fails with
// note_not_saved_prefix and the reason; the commit then answers rollback.
Result<void> note_pending_commit(const CommitWork& work, const TextMap& records);

// The note goes; nothing there is fine. Returns the error of a failed removal (the note is then settled
// later, which gives the same record).
std::error_code clear_pending_commit(const AppData& app);

// Settles a noted operation: it stands when every placement holds what it brought (the executable with
// the noted digest; a removal's destination gone, with no backup of it beside that the helper will put
// back), and the changed keys of installed.json then take their new values, otherwise their noted ones;
// then the note goes. A note that cannot be read, or a record that cannot be read or saved, is left as it
// is with a line in `log`. No note: nothing happens.
void settle_pending_commit(const AppData& app, const LeftoverLog& log);

}  // namespace hub::engine
