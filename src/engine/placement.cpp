#include "engine/placement.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "core/kill_points.h"
#include "core/leftovers.h"
#include "core/unique_id.h"
#include "engine/commit_journal.h"
#include "engine/leftovers.h"
#include "platform/base/exception_text.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

bool is_absent(const std::error_code& error) {
  return os::is_not_found(error) || error == std::errc::not_a_directory;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

std::string sibling_name(const fs::path& destination, std::string_view kind, std::string_view id) {
  std::string name = ".";
  name += destination.filename().native();
  name += kind;
  name += id;
  return name;
}

// `tree` lies strictly inside `root`, lexically, after normalisation.
bool lies_inside(const fs::path& tree, const fs::path& root) {
  const fs::path relative = tree.lexically_normal().lexically_relative(root.lexically_normal());
  return !root.empty() && !relative.empty() && relative != "." && *relative.begin() != ".." &&
         !relative.is_absolute();
}

// The bookkeeping of one placement during a transaction, in placement order. Every name is an entry of
// `folder`, the open folder of the destination; the paths are for the sentences.
struct PlacementState {
  fs::path destination;
  fs::path backup;                         // ".<name>.backup-<id>" beside the destination
  std::optional<fs::path> stage;           // ".<name>.stage-<id>", exactly when there is a source
  std::shared_ptr<const os::File> folder;  // none: the destination's folder does not exist
  std::string name;
  std::string backup_name;
  std::string stage_name;
  bool stage_made = false;    // the stage folder was made by this transaction (in place)
  bool backed_up = false;     // the old bundle was moved to `backup`
  bool activated = false;     // the staged bundle was moved to `destination`
  bool swapped_back = false;  // the roll-back exchanged them: the new bundle is at `backup`
};

// The destination's folder when the caller gave none: opened by its path (made first for a placement
// that brings a bundle, as the staging copy once did), or none when a removal finds no folder there.
os::IoResult<std::shared_ptr<const os::File>> open_destination_folder(const Placement& placement) {
  const fs::path folder = placement.destination.parent_path();
  if (placement.source) {
    if (auto error = os::file_ops().create_directories(folder)) return {nullptr, error};
  }
  auto opened = os::open_folder(folder, os::Links::follow);
  if (!opened.ok()) {
    if (!placement.source && is_absent(opened.error)) return {nullptr, {}};
    return {nullptr, opened.error};
  }
  return {std::make_shared<const os::File>(std::move(opened.value)), {}};
}

// The preparation and the swap; each state is recorded before its files are touched, so that the
// roll-back sees every partial step. In place (no `folders`) each folder is claimed before its first
// hidden copy is made, and the claims end after the transaction's last copy is gone (the caller's).
Result<void> prepare_and_swap(const std::vector<Placement>& placements, std::vector<PlacementState>& states,
                              const StageCheck& check_stage, const StageCopy& copy_stage,
                              const PlacementFolders& folders, const BeforeSwap& before_swap,
                              std::vector<os::FileLock>& claims) {
  os::FileOps& ops = os::file_ops();
  std::vector<os::FileIdentity> claimed;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& placement = placements[i];
    const fs::path& destination = placement.destination;
    if (!destination.has_parent_path() || destination.parent_path() == destination) {
      return fail(std::string(no_parent_folder_sentence));
    }
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") return fail(std::string(no_name_sentence));

    PlacementState state;
    state.destination = destination;
    state.name = name.native();
    states.push_back(state);
    PlacementState& recorded = states.back();

    if (placement.source) {
      auto source = ops.status(*placement.source);
      if (!source.ok() || source.value.kind != os::FileKind::directory) {
        return fail(std::string(missing_bundle_prefix) + placement.source->string());
      }
    }
    const std::string_view prefix = placement.source ? could_not_prepare_prefix : could_not_move_prefix;
    const auto failed = [&](const std::error_code& error) {
      return fail(std::string(prefix) + destination.string() + ": " + os::io_error_text(error));
    };
    if (i < folders.size()) {
      recorded.folder = folders[i];
    } else {
      auto opened = open_destination_folder(placement);
      if (!opened.ok()) return failed(opened.error);
      recorded.folder = std::move(opened.value);
      if (recorded.folder) {
        auto identity = os::identity_of(*recorded.folder);
        if (!identity.ok()) return failed(identity.error);
        if (std::find(claimed.begin(), claimed.end(), identity.value) == claimed.end()) {
          auto claim = claim_plugin_folder(*recorded.folder);
          if (!claim) return claim.failure();
          claims.push_back(std::move(*claim));
          claimed.push_back(identity.value);
          // Claimed, the folder's hidden copies are a kill's that no running change holds: they go
          // before this change makes its own, so that none of them is ever taken for part of it.
          settle_bundle_siblings(*recorded.folder, standard_error_log());
        }
      }
    }
    if (!recorded.folder) continue;  // a removal whose folder is not there: nothing to move
    const os::File& folder = *recorded.folder;

    // Fresh names, never one that a leftover holds; in place the stage folder is made exclusively, so
    // that nothing someone put under its name is copied through.
    std::error_code named;
    for (int draw = 0; draw < 8; ++draw) {
      auto id = fresh_sibling_id(folder, recorded.name);
      if (!id.ok()) {
        named = id.error;
        break;
      }
      recorded.backup = backup_sibling(destination, id.value);
      recorded.backup_name = recorded.backup.filename().native();
      // A removal has no stage, but its backup is deleted under this name after the commit.
      recorded.stage_name = stage_sibling(destination, id.value).filename().native();
      named = {};
      if (!placement.source || copy_stage) break;
      named = ops.create_directory_at(folder, recorded.stage_name);
      if (!named) {
        recorded.stage_made = true;
        break;
      }
      if (named != std::errc::file_exists) break;
    }
    if (named) return failed(named);
    if (placement.source) recorded.stage = destination.parent_path() / recorded.stage_name;

    if (placement.source) {
      const std::error_code error =
          copy_stage ? copy_stage(*placement.source, folder, recorded.stage_name)
                     : copy_dir_recursive(*placement.source, folder.path() / recorded.stage_name);
      if (copy_stage && !error) recorded.stage_made = true;
      if (error) return failed(error);
      if (check_stage) {
        if (auto checked = check_stage(placement, folder, recorded.stage_name); !checked.ok()) return checked;
      }
    }
  }

  if (before_swap) {
    std::vector<NotedPlacement> noted;
    for (const PlacementState& state : states) {
      NotedPlacement entry{state.destination, state.stage_name, state.backup_name, std::nullopt};
      if (state.stage && state.folder) {
        auto staged = os::open_folder_at(*state.folder, state.stage_name);
        if (!staged.ok())
          return fail(std::string(could_not_prepare_prefix) + state.destination.string() + ": " +
                      os::io_error_text(staged.error));
        auto identity = os::identity_of(staged.value);
        if (!identity.ok())
          return fail(std::string(could_not_prepare_prefix) + state.destination.string() + ": " +
                      os::io_error_text(identity.error));
        entry.staged = identity.value;
      }
      noted.push_back(std::move(entry));
    }
    if (auto told = before_swap(noted); !told) return told;
  }

  for (PlacementState& state : states) {
    if (!state.folder) continue;  // a removal whose folder is not there: nothing to move
    const os::File& folder = *state.folder;
    // Anything at the destination, a dangling link included, is moved aside: the stage must never
    // land on an entry, and an unreadable destination is not taken for an empty one.
    auto existing = ops.status_at(folder, state.name);
    if (existing.ok()) {
      if (auto error =
              ops.rename_at(folder, state.name, folder, state.backup_name, os::RenameMode::no_replace)) {
        return fail(std::string(could_not_move_prefix) + state.destination.string() + ": " +
                    os::io_error_text(error));
      }
      state.backed_up = true;
    } else if (!is_absent(existing.error)) {
      return fail(std::string(could_not_move_prefix) + state.destination.string() + ": " +
                  os::io_error_text(existing.error));
    }
    kill_points::reach(kill_points::after_backup);
    if (state.stage) {
      if (auto error =
              ops.rename_at(folder, state.stage_name, folder, state.name, os::RenameMode::no_replace)) {
        return fail(std::string(could_not_activate_prefix) + state.destination.string() + ": " +
                    os::io_error_text(error));
      }
      state.activated = true;
      kill_points::reach(kill_points::after_activation);
    }
  }
  return ok();
}

// The errors with which a file system says that it cannot exchange two entries.
bool is_no_exchange(const std::error_code& error) {
  return error == std::errc::invalid_argument || error == std::errc::function_not_supported ||
         error == std::errc::operation_not_supported;
}

// The roll-back's notes for a new bundle that could not be taken out, and for a backup that could not be
// put back, with the reason's text.
std::string not_removed_note(const PlacementState& state, const std::string& why) {
  return std::string(could_not_remove_new_prefix) + state.destination.string() + ": " + why +
         std::string(previous_copy_infix) + state.backup.string();
}

std::string not_restored_note(const PlacementState& state, const std::string& why) {
  return std::string(could_not_restore_prefix) + state.destination.string() + ": " + why +
         std::string(previous_copy_retained_infix) + state.backup.string();
}

// Takes the activated bundle of `state` out of its destination, putting the backup back when there is
// one: one exchange of the two where the file system can, so that the destination always holds a
// complete bundle; otherwise the new bundle goes back to its stage name in one rename (deleted from
// there, so the destination never holds a half-deleted tree) and the backup is renamed back. Each step
// done clears its flag, so that a second call does only what is left. The note for what could not be
// done, or none.
std::optional<std::string> undo_step(PlacementState& state) {
  os::FileOps& ops = os::file_ops();
  const os::File& folder = *state.folder;
  const auto not_removed = [&state](const std::error_code& error) {
    return not_removed_note(state, os::io_error_text(error));
  };
  if (state.activated && state.backed_up) {
    const std::error_code error =
        ops.rename_at(folder, state.name, folder, state.backup_name, os::RenameMode::exchange);
    if (!error) {
      state.swapped_back = true;
      state.activated = state.backed_up = false;
      return std::nullopt;
    }
    if (!is_no_exchange(error)) return not_removed(error);
  }
  if (state.activated) {
    if (auto error = ops.rename_at(folder, state.name, folder, state.stage_name, os::RenameMode::no_replace))
      return not_removed(error);
    state.activated = false;
  }
  if (state.backed_up) {
    if (auto error =
            ops.rename_at(folder, state.backup_name, folder, state.name, os::RenameMode::no_replace)) {
      return not_restored_note(state, os::io_error_text(error));
    }
    state.backed_up = false;
  }
  return std::nullopt;
}

// Deletes a leftover tree of the roll-back, ignoring failures and throws: it is a dot-named sibling.
void remove_leftover(const os::File& folder, const std::string& name) noexcept {
  try {
    (void)os::remove_tree_at(folder, name);
  } catch (...) {
  }
}

// Undoes the swap in reverse order and returns the operation's failure sentence for `failure`. A step
// that throws is tried once more (what throws there, such as a want of memory, passes); when it throws
// again it is noted with the text of what it threw, and the others are still undone.
std::string roll_back(std::vector<PlacementState>& states, const std::string& failure) {
  std::vector<std::string> notes;
  for (auto state = states.rbegin(); state != states.rend(); ++state) {
    if (!state->folder || (!state->activated && !state->backed_up)) continue;
    try {
      std::optional<std::string> note;
      try {
        note = undo_step(*state);
      } catch (...) {
        note = undo_step(*state);
      }
      if (note) notes.push_back(std::move(*note));
    } catch (...) {
      const std::string text = exception_text(std::current_exception());
      notes.push_back(state->activated ? not_removed_note(*state, text) : not_restored_note(*state, text));
    }
  }
  for (const PlacementState& state : states) {
    if (!state.folder) continue;
    // A stage that is still in place holds a failed copy or the bundle just moved back; never the old one,
    // and never an entry that this transaction did not make.
    if (state.stage && state.stage_made) remove_leftover(*state.folder, state.stage_name);
    if (state.swapped_back) remove_leftover(*state.folder, state.backup_name);
  }
  if (notes.empty()) return failure + std::string(preserved_suffix);
  return failure + std::string(needs_attention_infix) + join(notes, "; ");
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

fs::path stage_sibling(const fs::path& destination, std::string_view id) {
  return destination.parent_path() / sibling_name(destination, ".stage-", id);
}

fs::path backup_sibling(const fs::path& destination, std::string_view id) {
  return destination.parent_path() / sibling_name(destination, ".backup-", id);
}

std::error_code remove_tree_within(const fs::path& tree, const fs::path& root) {
  if (!lies_inside(tree, root)) return {EINVAL, std::generic_category()};
  const fs::path normal = tree.lexically_normal();
  const fs::path name = normal.filename().empty() ? normal.parent_path().filename() : normal.filename();
  const fs::path parent =
      normal.filename().empty() ? normal.parent_path().parent_path() : normal.parent_path();
  auto folder = os::open_folder(parent, os::Links::follow);
  if (!folder.ok()) return is_absent(folder.error) ? std::error_code() : folder.error;
  return os::remove_tree_at(folder.value, name.native());
}

Result<os::FileLock> claim_plugin_folder(const os::File& folder, std::chrono::milliseconds wait) {
  auto claim = os::lock_folder(folder, wait);
  if (auto* held = std::get_if<os::FileLock>(&claim)) return std::move(*held);
  if (const auto* failed = std::get_if<os::LockFailed>(&claim))
    return fail(std::string(could_not_claim_prefix) + folder.path().string() + ": " + failed->reason);
  return fail(std::string(folder_busy_prefix) + folder.path().string() + std::string(folder_busy_suffix));
}

os::IoResult<std::string> fresh_sibling_id(const os::File& folder, const std::string& name) {
  os::FileOps& ops = os::file_ops();
  const fs::path destination = folder.path() / name;
  // Ids of one process never repeat, so the draws end at the first free name after the leftovers.
  for (int draw = 0; draw < 1000; ++draw) {
    std::string id = new_unique_id();
    bool free = true;
    for (const fs::path& sibling : {stage_sibling(destination, id), backup_sibling(destination, id)}) {
      auto there = ops.status_at(folder, sibling.filename().native());
      if (there.ok()) {
        free = false;
      } else if (!is_absent(there.error)) {
        return {{}, there.error};
      }
    }
    if (free) return {std::move(id), {}};
  }
  return {{}, std::make_error_code(std::errc::file_exists)};
}

Result<Warnings> run_placement_transaction(const std::vector<Placement>& placements, const CommitStep& commit,
                                           const StageCheck& check_stage, const StageCopy& copy_stage,
                                           const PlacementFolders& folders, const BeforeSwap& before_swap) {
  std::vector<PlacementState> states;
  // Declared first, so they end last: the folders stay claimed until every hidden copy is gone.
  std::vector<os::FileLock> claims;
  Result<void> outcome = ok();
  try {
    outcome = prepare_and_swap(placements, states, check_stage, copy_stage, folders, before_swap, claims);
    if (outcome.ok() && commit) outcome = commit();
  } catch (...) {
    // Whatever was thrown part way, the old bundles go back.
    outcome = fail(exception_text(std::current_exception()));
  }
  if (!outcome.ok()) return fail(roll_back(states, outcome.error()));
  kill_points::reach(kill_points::after_record_save);

  // The change is committed. Every backup is first renamed to its stage name (free once the stage is in
  // place; unused by a removal), all of them before any is deleted, so that a backup under its own name
  // only ever holds a whole bundle of an operation that did not commit: a kill during a deletion leaves
  // a stage, which settling deletes, never a half-deleted backup that it would put back as the bundle.
  // A backup that cannot be renamed, for an error or a throw, stays whole under its name.
  Warnings warnings;
  std::vector<std::pair<const PlacementState*, std::string>> renamed;  // state, why a rename failed
  for (const PlacementState& state : states) {
    if (!state.backed_up) continue;
    std::string why;
    try {
      if (auto error = os::file_ops().rename_at(*state.folder, state.backup_name, *state.folder,
                                                state.stage_name, os::RenameMode::no_replace))
        why = os::io_error_text(error);
    } catch (...) {
      why = exception_text(std::current_exception());
    }
    renamed.emplace_back(&state, std::move(why));
  }
  for (const auto& [state, rename_failure] : renamed) {
    if (!rename_failure.empty()) {
      warnings.push_back(std::string(old_backup_retained_prefix) + state->backup.string() + ": " +
                         rename_failure);
      continue;
    }
    const fs::path retained = state->destination.parent_path() / state->stage_name;
    std::string why;
    try {
      kill_points::HalfwayThrough halfway(kill_points::backup_delete_halfway, retained);
      if (auto error =
              os::remove_tree_at(*state->folder, state->stage_name, [&halfway] { halfway.removed(); }))
        why = os::io_error_text(error);
    } catch (...) {
      why = exception_text(std::current_exception());
    }
    if (!why.empty())
      warnings.push_back(std::string(old_backup_retained_prefix) + retained.string() + ": " + why);
  }
  return warnings;
}

Result<Warnings> activate_bundle(const std::vector<Placement>& placements, const CommitWork& work) {
  const BeforeSwap note = [&work](const std::vector<NotedPlacement>& noted) {
    return note_change_in_place(work, noted);
  };
  auto placed = run_placement_transaction(
      placements, [&work] { return perform_commit_work(work); }, {}, {}, {}, note);
  // The change is over, committed or undone: the note has nothing left to settle. One that cannot be
  // removed is settled at the next start or job, to the same records.
  (void)clear_pending_commit(work.app);
  return placed;
}

Error settle_failed_protected_record(const Error& failure, const CommitWork& work, const TextMap& prior) {
  auto current = load_installed_versions_for_change(work.app);
  // The helper's next batch puts a backup beside a destination back; otherwise the disk keeps what it has.
  const bool stands = verify_installed_binary(work.placements).ok() &&
                      std::none_of(work.placements.begin(), work.placements.end(),
                                   [](const Placement& p) { return has_backup_beside(p.destination); });
  const TextMap settled = stands ? apply_record_change(prior, work.records) : prior;
  if (current.ok() && *current == settled) return failure;
  if (auto restored = save_installed_versions(work.app, settled); !restored.ok())
    return fail(failure.message + std::string(prior_record_not_restored_infix) + restored.error());
  return failure;
}

Result<std::string> run_remove_job(const RemovalContext& context, std::string_view slug) {
  if (!is_valid_slug(slug)) return fail(std::string(invalid_plugin_identifier_lower_sentence));
  auto destination = context.destination(slug);
  if (!destination.ok()) return destination.failure();
  if (context.progress) context.progress(slug, removing_phase, 40);

  // Read strictly: an unreadable installed.json stops the removal before anything moves, and the copy
  // read here is what a failed protected removal writes back.
  auto previous = load_installed_versions_for_change(context.app);
  if (!previous.ok()) return previous.failure();
  const std::vector<Placement> placements{Placement{std::nullopt, *destination}};
  RecordChange change;
  change.erase = {std::string(slug), "@beta-sha256:" + std::string(slug)};
  const bool protected_road = context.is_system_location && context.is_system_location(*destination);
  const CommitWork work{placements, context.app, change, protected_road};

  Result<Warnings> removed = Warnings{};
  if (protected_road) {
    if (context.progress) context.progress(slug, protected_phase, 85);
    if (auto noted = note_pending_commit(work, *previous); !noted) return noted.failure();
    removed = context.protected_removal ? context.protected_removal(slug, *destination, work)
                                        : Result<Warnings>(fail(context.protected_unavailable_sentence));
    if (!removed.ok()) removed = settle_failed_protected_record(removed.failure(), work, *previous);
    (void)clear_pending_commit(context.app);
    if (!removed.ok()) return removed.failure();
  } else {
    removed = activate_bundle(placements, work);
    if (!removed.ok()) return removed.failure();
  }
  if (removed->empty()) return std::string(removed_sentence);
  return join(*removed, "; ");
}

}  // namespace hub::engine
