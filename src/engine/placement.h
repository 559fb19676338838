// Bundle placement and removal: puts new plugin bundles into plugin folders and takes them out again so
// that a failure at any step leaves the previous installation in place. Each placement copies its new
// bundle beside the destination under a staging name, moves the old bundle aside under a backup name,
// moves the staged copy into place, runs the commit step (in place: verify the executable, then save
// installed.json; in the elevated helper: its commit exchange with the Hub), and deletes the backup
// last, under a stage name. A failure before the commit is through undoes the renames in reverse order.
// Every step names an entry of the destination's open folder, never a path through the folders above it.
// Threads: the install worker (one job at a time) and the elevated helper's single thread. A transaction
// in place claims each folder it changes (claim_plugin_folder) for as long as it has hidden copies
// there; the helper claims the machine-wide folder itself before its staging copy.
// It must never replace an entry by a rename (every rename is RENAME_NOREPLACE, with no fallback when
// the file system refuses that flag, or an exchange of two entries that both stay), never reuse a name
// that exists, never delete or move anything outside the destination's own folder, and never follow a
// link while deleting a tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/store.h"
#include "engine/bundle_verify.h"
#include "platform/base/result.h"
#include "platform/os/file_io.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_ops.h"

namespace hub::engine {

// Sentences about leftovers that did not make the operation fail.
using Warnings = std::vector<std::string>;

// The step that runs once every bundle sits in its place; its failure sentence rolls everything back.
using CommitStep = std::function<Result<void>()>;
// An optional check of each staged copy, `stage` in the open folder `folder`, before any bundle is moved;
// its failure sentence rolls back like any other.
using StageCheck =
    std::function<Result<void>(const Placement&, const os::File& folder, const std::string& stage)>;
// How a source is copied to its stage `stage` in the open folder `folder`; unset: copy_dir_recursive to
// the stage's path (the Hub's own folders). The elevated helper renames the copy it made and judged.
// Returns the first system error.
using StageCopy = std::function<std::error_code(const std::filesystem::path& from, const os::File& folder,
                                                const std::string& stage)>;
// The open folder that holds each placement's destination, in placement order. Empty: the transaction
// opens each destination's folder by its path (links above it followed: the Hub's own folders, which its
// user owns); the elevated helper passes the folders it opened without a link.
using PlacementFolders = std::vector<std::shared_ptr<const os::File>>;

// What a transaction in place tells before its first rename, per placement: the hidden names it uses
// beside the destination, and the identity of its staged copy (none for a removal), which the bundle
// keeps when it is renamed into place.
struct NotedPlacement {
  std::filesystem::path destination;
  std::string stage;
  std::string backup;
  std::optional<os::FileIdentity> staged;
};
// Runs once every stage is ready, before the first bundle is moved; its failure rolls back like any
// other.
using BeforeSwap = std::function<Result<void>(const std::vector<NotedPlacement>&)>;

// How long a transaction waits for another one that changes the same plugin folder.
inline constexpr std::chrono::milliseconds plugin_folder_wait{60'000};
inline constexpr std::string_view folder_busy_prefix = "Another installation is changing ";
inline constexpr std::string_view folder_busy_suffix = ". Try again once it has finished.";
inline constexpr std::string_view could_not_claim_prefix = "Could not claim ";

// Claims the open plugin folder `folder` for one transaction: its hidden copies are the claim's holder's
// alone while it lives, and settling leaves a claimed folder's copies alone. Waits up to `wait` for
// another claim to end. Failures: "Another installation is changing {folder}. Try again once it has
// finished." and "Could not claim {folder}: {reason}".
Result<os::FileLock> claim_plugin_folder(const os::File& folder,
                                         std::chrono::milliseconds wait = plugin_folder_wait);

// A fresh id whose stage and backup names beside `name` are both free in `folder` (nothing, not even a
// link, stands under either): ids repeat across processes when the clock and process id are frozen, so
// a leftover's name is never taken over. Gives up with EEXIST after a thousand draws.
os::IoResult<std::string> fresh_sibling_id(const os::File& folder, const std::string& name);

inline constexpr std::string_view no_parent_folder_sentence = "plugin destination has no parent folder";
inline constexpr std::string_view no_name_sentence = "plugin destination has no name";
inline constexpr std::string_view missing_bundle_prefix = "missing plugin bundle in download: ";
inline constexpr std::string_view could_not_prepare_prefix = "could not prepare ";
inline constexpr std::string_view could_not_move_prefix = "Close your DAW and retry. Could not move ";
inline constexpr std::string_view could_not_activate_prefix = "Could not activate ";
inline constexpr std::string_view preserved_suffix = ". Previous installation preserved.";
inline constexpr std::string_view needs_attention_infix = ". Recovery needs attention: ";
inline constexpr std::string_view could_not_remove_new_prefix = "Could not remove new bundle ";
inline constexpr std::string_view previous_copy_infix = ". Previous copy: ";
inline constexpr std::string_view could_not_restore_prefix = "Could not restore ";
inline constexpr std::string_view previous_copy_retained_infix = ". Previous copy retained at ";
inline constexpr std::string_view old_backup_retained_prefix = "Old backup retained at ";
inline constexpr std::string_view invalid_plugin_identifier_lower_sentence = "invalid plugin identifier";
inline constexpr std::string_view removed_sentence =
    "Removed from your plugin folders. Restart your DAW to rescan.";
inline constexpr std::string_view prior_record_not_restored_infix =
    ". Could not restore the prior version record: ";
inline constexpr std::string_view removing_phase = "Removing";
inline constexpr std::string_view protected_phase = "Preparing protected Windows install";

// The staging and backup siblings of a destination: ".<name>.stage-<id>" and ".<name>.backup-<id>" in
// its folder. `id` comes from hub::new_unique_id(), one per placement, shared by its two names.
std::filesystem::path stage_sibling(const std::filesystem::path& destination, std::string_view id);
std::filesystem::path backup_sibling(const std::filesystem::path& destination, std::string_view id);

// Deletes the tree at `tree` (a file, a link itself, or a folder with everything in it; links are removed,
// never followed) after checking that `tree` lies strictly inside `root` (lexically, after normalisation;
// EINVAL when not): its folder is opened once by its path and the tree deleted through that descriptor
// (os::remove_tree_at). Nothing there is success. The first error ends it; a throw reaches the caller.
std::error_code remove_tree_within(const std::filesystem::path& tree, const std::filesystem::path& root);

// The one transaction routine, every step relative to the open folder of each destination (`folders`,
// or, in place, opened by path when empty and claimed with claim_plugin_folder). Preparation per
// placement (destination with a parent and a name; fresh hidden names; the source a folder, copied to
// its stage, made exclusively; `check_stage` when given), then `before_swap` when given, then the swap
// per placement (an existing destination, a dangling link included, renamed to its backup; the stage
// renamed into place), then `commit`. On success every backup is renamed to its stage name and then
// deleted (a failure adds "Old backup retained at {}: {}", naming where it stays) and the warnings are
// returned. A failure E in any step, or anything thrown (E is then its text),
// rolls back in reverse order (an activated bundle with a backup is swapped back with the backup in one
// exchange) and fails with "{E}. Previous installation preserved." or "{E}. Recovery needs attention:
// {notes}"; stage trees are always deleted. However it ends, nothing it throws passes on: the old
// bundles are back in place, or the new ones committed. In place it runs through activate_bundle; the
// elevated helper passes its own commit exchange, stage copy, stage check and folders.
Result<Warnings> run_placement_transaction(const std::vector<Placement>& placements, const CommitStep& commit,
                                           const StageCheck& check_stage = {},
                                           const StageCopy& copy_stage = {},
                                           const PlacementFolders& folders = {},
                                           const BeforeSwap& before_swap = {});

// Places the placements in place with perform_commit_work(work) as the commit step, the change noted
// in the data folder from before its first rename to its end (engine/commit_journal.h). Failures: those
// of run_placement_transaction, with the commit work's and the note's sentences as E.
Result<Warnings> activate_bundle(const std::vector<Placement>& placements, const CommitWork& work);

// The install record after a protected operation failed with `failure`, made to name what the disk
// holds once the helper's next batch has settled the machine-wide folder: the change stands when
// verify_installed_binary(work.placements) passes (each new bundle in place, each removed one gone) and
// no backup of a destination lies beside it (which the helper would put back); then the records are
// `prior` with work.records applied, otherwise `prior`. The helper may have saved either before it
// broke down. Returns `failure` unchanged, or "{failure}. Could not restore the prior version record:
// {s}" when that save failed.
Error settle_failed_protected_record(const Error& failure, const CommitWork& work, const TextMap& prior);

// What run_remove_job needs from its neighbours, wired by the worker (tests pass fakes).
struct RemovalContext {
  AppData app{std::nullopt};
  // plugin_destination(slug): the bundle to remove, or its refusal sentence.
  std::function<Result<std::filesystem::path>(std::string_view slug)> destination;
  // is_system_location(bundle): true hands the removal to the elevated road.
  std::function<bool(const std::filesystem::path& bundle)> is_system_location;
  // report_progress(slug, phase, pct) of the queue.
  std::function<void(std::string_view slug, std::string_view phase, std::uint8_t pct)> progress;
  // plan_system_install(slug, no source, destination, migrate_legacy false, commit work): the elevated
  // batch's removal, whose commit step performs `work`. Unset: the protected road is not available.
  std::function<Result<Warnings>(std::string_view slug, const std::filesystem::path& destination,
                                 const CommitWork& work)>
      protected_removal;
  // Failure of a protected removal while `protected_removal` is unset.
  std::string protected_unavailable_sentence;
};

// Removes a plugin's bundle (install worker, uninstall jobs): checks the slug ("invalid plugin
// identifier"), resolves the destination, reports "Removing" (40), reads installed.json strictly (an
// unreadable file fails before anything moves), then removes the bundle by the protected road (reporting
// "Preparing protected Windows install", 85; a failure settles the record with
// settle_failed_protected_record) or in place through the transaction,
// verifying that the bundle is gone and erasing the slug's keys. Result: removed_sentence, or the
// warnings joined with "; ".
Result<std::string> run_remove_job(const RemovalContext& context, std::string_view slug);

}  // namespace hub::engine
