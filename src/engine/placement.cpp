#include "engine/placement.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "core/kill_points.h"
#include "core/unique_id.h"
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

// The folder that a placement manages: every tree it deletes or moves lies directly in it.
fs::path managed_folder(const fs::path& destination) { return destination.parent_path(); }

// Deletes a tree that is already known to lie inside its root; links are removed, never followed.
// `removed` (when set) hears of every entry deleted.
std::error_code remove_tree(const fs::path& tree, const std::function<void()>& removed = {}) {
  os::FileOps& ops = os::file_ops();
  auto status = ops.status(tree);
  if (!status.ok()) return is_absent(status.error) ? std::error_code() : status.error;
  if (status.value.kind == os::FileKind::directory) {
    std::error_code error;
    std::vector<fs::path> children;
    for (fs::directory_iterator entries(tree, error), end; !error && entries != end;
         entries.increment(error)) {
      children.push_back(entries->path());
    }
    if (error) return error;
    for (const fs::path& child : children) {
      if (auto error = remove_tree(child, removed)) return error;
    }
  }
  auto error = ops.remove(tree);
  if (!error && removed) removed();
  return error;
}

// `tree` lies strictly inside `root`, lexically, after normalisation.
bool lies_inside(const fs::path& tree, const fs::path& root) {
  const fs::path relative = tree.lexically_normal().lexically_relative(root.lexically_normal());
  return !root.empty() && !relative.empty() && relative != "." && *relative.begin() != ".." &&
         !relative.is_absolute();
}

std::error_code remove_tree_inside(const fs::path& tree, const fs::path& root,
                                   const std::function<void()>& removed = {}) {
  if (!lies_inside(tree, root)) return {EINVAL, std::generic_category()};
  return remove_tree(tree, removed);
}

// The preparation and the swap; each state is recorded before its files are touched, so that the
// roll-back sees every partial step.
Result<void> prepare_and_swap(const std::vector<Placement>& placements, std::vector<PlacementState>& states,
                              const StageCheck& check_stage, const StageCopy& copy_stage) {
  os::FileOps& ops = os::file_ops();
  for (const Placement& placement : placements) {
    const fs::path& destination = placement.destination;
    if (!destination.has_parent_path() || destination.parent_path() == destination) {
      return fail(std::string(no_parent_folder_sentence));
    }
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") return fail(std::string(no_name_sentence));

    const std::string id = new_unique_id();
    PlacementState state{destination, backup_sibling(destination, id), std::nullopt, false, false};
    if (placement.source) state.stage = stage_sibling(destination, id);
    states.push_back(state);

    if (placement.source) {
      auto source = ops.status(*placement.source);
      if (!source.ok() || source.value.kind != os::FileKind::directory) {
        return fail(std::string(missing_bundle_prefix) + placement.source->string());
      }
      const std::error_code error = copy_stage ? copy_stage(*placement.source, *state.stage)
                                               : copy_dir_recursive(*placement.source, *state.stage);
      if (error) {
        return fail(std::string(could_not_prepare_prefix) + destination.string() + ": " +
                    os::io_error_text(error));
      }
      if (check_stage) {
        if (auto checked = check_stage(placement, *state.stage); !checked.ok()) return checked;
      }
    }
  }

  for (PlacementState& state : states) {
    // Anything at the destination, a dangling link included, is moved aside: the stage must never
    // land on an entry, and an unreadable destination is not taken for an empty one.
    auto existing = ops.status(state.destination);
    if (existing.ok()) {
      if (auto error = ops.rename_noreplace(state.destination, state.backup)) {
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
      if (auto error = ops.rename_noreplace(*state.stage, state.destination)) {
        return fail(std::string(could_not_activate_prefix) + state.destination.string() + ": " +
                    os::io_error_text(error));
      }
      state.activated = true;
      kill_points::reach(kill_points::after_activation);
    }
  }
  return ok();
}

// Undoes the swap in reverse order and returns the operation's failure sentence for `failure`.
std::string roll_back(const std::vector<PlacementState>& states, const std::string& failure) {
  os::FileOps& ops = os::file_ops();
  std::vector<std::string> notes;
  for (auto state = states.rbegin(); state != states.rend(); ++state) {
    if (state->activated) {
      // NOTE: the new bundle goes back to its stage name in one rename and is deleted from there, so the
      // destination never holds a half-deleted tree, even when the Hub is killed during the roll-back.
      if (auto error = ops.rename_noreplace(state->destination, *state->stage)) {
        notes.push_back(std::string(could_not_remove_new_prefix) + state->destination.string() + ": " +
                        os::io_error_text(error) + std::string(previous_copy_infix) + state->backup.string());
        continue;
      }
    }
    if (state->backed_up) {
      if (auto error = ops.rename_noreplace(state->backup, state->destination)) {
        notes.push_back(std::string(could_not_restore_prefix) + state->destination.string() + ": " +
                        os::io_error_text(error) + std::string(previous_copy_retained_infix) +
                        state->backup.string());
      }
    }
  }
  for (const PlacementState& state : states) {
    // A stage that is still in place holds a failed copy or the bundle just moved back; never the old one.
    if (state.stage) (void)remove_tree_within(*state.stage, managed_folder(state.destination));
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
  return remove_tree_inside(tree, root);
}

Result<Warnings> run_placement_transaction(const std::vector<Placement>& placements, const CommitStep& commit,
                                           const StageCheck& check_stage, const StageCopy& copy_stage) {
  std::vector<PlacementState> states;
  Result<void> outcome = prepare_and_swap(placements, states, check_stage, copy_stage);
  if (outcome.ok() && commit) outcome = commit();
  if (!outcome.ok()) return fail(roll_back(states, outcome.error()));
  kill_points::reach(kill_points::after_record_save);

  Warnings warnings;
  for (const PlacementState& state : states) {
    if (!state.backed_up) continue;
    kill_points::HalfwayThrough halfway(kill_points::backup_delete_halfway, state.backup);
    if (auto error = remove_tree_inside(state.backup, managed_folder(state.destination),
                                        [&halfway] { halfway.removed(); })) {
      warnings.push_back(std::string(old_backup_retained_prefix) + state.backup.string() + ": " +
                         os::io_error_text(error));
    }
  }
  return warnings;
}

Result<Warnings> activate_bundle(const std::vector<Placement>& placements, const CommitWork& work) {
  return run_placement_transaction(placements, [&work] { return perform_commit_work(work); });
}

Error settle_failed_protected_record(const Error& failure, const CommitWork& work, const TextMap& prior) {
  auto current = load_installed_versions_for_change(work.app);
  const bool recorded = current.ok() && *current == apply_record_change(prior, work.records);
  if (recorded && verify_installed_binary(work.placements).ok()) return failure;
  if (auto restored = save_installed_versions(work.app, prior); !restored.ok())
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
  const CommitWork work{placements, context.app, change};

  Result<Warnings> removed = Warnings{};
  if (context.is_system_location && context.is_system_location(*destination)) {
    if (context.progress) context.progress(slug, protected_phase, 85);
    removed = context.protected_removal ? context.protected_removal(slug, *destination, work)
                                        : Result<Warnings>(fail(context.protected_unavailable_sentence));
    if (!removed.ok()) return settle_failed_protected_record(removed.failure(), work, *previous);
  } else {
    removed = activate_bundle(placements, work);
    if (!removed.ok()) return removed.failure();
  }
  if (removed->empty()) return std::string(removed_sentence);
  return join(*removed, "; ");
}

}  // namespace hub::engine
