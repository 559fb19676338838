/*
 * Tidies up after an install that was cut short: in the plugin folders it deletes unfinished
 * copies and puts the newest backup back in place, and in the temp folder it deletes abandoned
 * download folders. Nothing but the folder listing records what happened: a hidden name carries
 * its bundle, its role and an id, which parse_hidden_sibling takes apart and id_order ranks.
 * Plugin folders are claimed first and then settled bundle by bundle; download folders are judged
 * one by one by whether their lock can be had. A failure stops work on that item at most and is
 * reported through the log, if at all.
 */
#include "engine/leftovers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/job_runner.h"
#include "engine/locations.h"
#include "engine/placement.h"
#include "engine/products.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_lock.h"
#include "platform/os/io_error.h"

namespace hub::engine {
namespace {

constexpr std::string_view bundle_suffix = ".vst3";
constexpr std::string_view stage_infix = ".stage-";
constexpr std::string_view backup_infix = ".backup-";

// The time and counter of an id of unique-id form, the order in which one process made its ids.
std::tuple<std::uint64_t, std::uint64_t> id_order(std::string_view id) {
  // The id must have passed is_unique_id_form, since both hyphens are taken as present. The first
  // run is not compared: "7-100-3" gives {100, 3}. A run that does not parse, or overflows 64
  // bits, counts as 0.
  const auto first = id.find('-');
  const auto second = id.find('-', first + 1);
  std::uint64_t time = 0;
  std::uint64_t counter = 0;
  const std::string_view time_text = id.substr(first + 1, second - first - 1);
  const std::string_view counter_text = id.substr(second + 1);
  std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
  std::from_chars(counter_text.data(), counter_text.data() + counter_text.size(), counter);
  return {time, counter};
}

// Root counts as an owner too, unlike in settle_download_folders, which accepts the invoking user
// alone.
bool owned_by_us(const os::FileStatus& status) { return os::owned_by_root_or(status, os::invoking_user()); }

void tell(const LeftoverLog& log, const std::string& line) {
  if (log) log(line);
}

std::string path_in(const os::File& folder, const std::string& name) {
  return (folder.path() / name).string();
}

// Deletes in place, without the rename of retire_entry: a stage cut off halfway through deletion
// is still a stage, and the next run removes the rest.
void remove_sibling(const os::File& folder, const os::FolderEntry& entry, const LeftoverLog& log) {
  if (auto error = os::remove_tree_at(folder, entry.name))
    tell(log, "Left " + path_in(folder, entry.name) + ": " + os::io_error_text(error));
}

}  // namespace

// Splits ".Foo.vst3.stage-7-100-3" into bundle "Foo.vst3", backup false and id "7-100-3". Here the
// infix ".vst3.stage-" is found at 4, so the bundle is the 4 - 1 + 5 = 8 characters after the
// leading dot.
std::optional<HiddenSibling> parse_hidden_sibling(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  for (const bool backup : {false, true}) {
    const std::string infix = std::string(bundle_suffix) + std::string(backup ? backup_infix : stage_infix);
    const auto at = name.rfind(infix);
    // Below 2 there would be no character between the leading dot and ".vst3", so the bundle would
    // have no name of its own.
    if (at == std::string_view::npos || at < 2) continue;
    const std::string_view id = name.substr(at + infix.size());
    if (!is_unique_id_form(id)) continue;
    return HiddenSibling{std::string(name.substr(1, at - 1 + bundle_suffix.size())), backup, std::string(id)};
  }
  return std::nullopt;
}

bool is_product_bundle_name(std::string_view bundle) {
  return std::any_of(products.begin(), products.end(),
                     [bundle](const Product& product) { return bundle_file_name(product.slug) == bundle; });
}

// Judges by name alone, so a backup that settle_bundle_siblings would refuse still counts. A
// folder that cannot be listed gives false, the same as no backup.
bool has_backup_beside(const std::filesystem::path& bundle) {
  const std::string name = bundle.filename().native();
  auto listing = os::list_folder_at_path(bundle.parent_path(), [&name](std::string_view entry) {
    auto sibling = parse_hidden_sibling(entry);
    return sibling && sibling->backup && sibling->bundle == name;
  });
  return listing.ok() && !listing.value.entries.empty();
}

// Renames the entry to a fresh stage name before deleting it. If the process dies during the
// deletion, what remains is a stage for the next run to remove, not half a bundle under its real
// name or a damaged backup that could be restored.
std::error_code retire_entry(const os::File& folder, const std::string& name, const std::string& bundle) {
  auto id = fresh_sibling_id(folder, bundle);
  if (!id.ok()) return id.error;
  const std::string stage = stage_sibling(folder.path() / bundle, id.value).filename().native();
  if (auto error = os::file_ops().rename_at(folder, name, folder, stage, os::RenameMode::no_replace))
    return error;
  return os::remove_tree_at(folder, stage);
}

// Run this with the folder claimed, as settle_plugin_folder_leftovers does: stages are removed
// whatever their age, so one that a running placement is still filling would go too.
void settle_bundle_siblings(const os::File& folder, const LeftoverLog& log) {
  os::FileOps& ops = os::file_ops();
  // Only the hidden siblings of the Hub's products are kept from the listing, however wide the folder:
  // other makers' names of the same form are never looked at.
  auto listing = ops.list_folder(folder, os::every_entry, [](std::string_view name) {
    auto sibling = parse_hidden_sibling(name);
    return sibling && is_product_bundle_name(sibling->bundle);
  });
  if (!listing.ok()) return;
  struct Siblings {
    std::vector<const os::FolderEntry*> stages;
    std::vector<std::pair<std::string, const os::FolderEntry*>> backups;  // id, entry
  };
  // The groups point into the listing's entries, so the listing must stay alive and unchanged
  // until the end.
  std::map<std::string, Siblings> by_bundle;
  for (const os::FolderEntry& entry : listing.value.entries) {
    auto sibling = parse_hidden_sibling(entry.name);
    if (!sibling) continue;
    // An entry left here joins no group, so it can neither be restored nor cause the bundle in
    // place to be replaced.
    if (entry.error || !owned_by_us(entry.status) || entry.status.kind == os::FileKind::symlink) {
      tell(log, "Left " + path_in(folder, entry.name) + ": not a copy that this Hub made");
      continue;
    }
    Siblings& siblings = by_bundle[sibling->bundle];
    if (sibling->backup) {
      siblings.backups.emplace_back(sibling->id, &entry);
    } else {
      siblings.stages.push_back(&entry);
    }
  }
  for (auto& [bundle, siblings] : by_bundle) {
    for (const os::FolderEntry* stage : siblings.stages) remove_sibling(folder, *stage, log);
    if (siblings.backups.empty()) continue;
    // The newest backup holds the bundle that was in place last; one made by a single rename, whole.
    auto newest = siblings.backups.begin();
    // A folder beats a non-folder, then the higher id wins. Ids compare as numbers: of "7-100-3"
    // and "7-100-12" the second is newer, though as text it would sort first.
    for (auto backup = siblings.backups.begin(); backup != siblings.backups.end(); ++backup) {
      if (backup->second->status.kind == os::FileKind::directory &&
          (newest->second->status.kind != os::FileKind::directory ||
           id_order(backup->first) > id_order(newest->first)))
        newest = backup;
    }
    if (newest->second->status.kind != os::FileKind::directory) {
      tell(log, "Left the backups of " + path_in(folder, bundle) + ": none of them is a bundle folder");
      continue;
    }
    // Not found is an expected state: the old bundle had been moved aside and nothing had taken
    // its place. Any other error leaves the state unknown, so nothing is moved.
    auto there = ops.status_at(folder, bundle);
    if (!there.ok() && !os::is_not_found(there.error)) {
      tell(log, "Left the backups of " + path_in(folder, bundle) + ": " + os::io_error_text(there.error));
      continue;
    }
    if (there.ok() && (there.value.kind != os::FileKind::directory || !owned_by_us(there.value))) {
      tell(log, "Left the backups of " + path_in(folder, bundle) + ": something else stands under its name");
      continue;
    }
    if (there.ok()) {
      // The new copy of an operation cut off before its commit: it goes, and the old one comes back.
      if (auto error = retire_entry(folder, bundle, bundle)) {
        tell(log, "Left " + path_in(folder, bundle) + ": " + os::io_error_text(error));
        continue;
      }
    }
    // With no_replace, anything that has appeared under the bundle's name since the check makes
    // the rename fail, and the backup keeps its hidden name.
    if (auto error =
            ops.rename_at(folder, newest->second->name, folder, bundle, os::RenameMode::no_replace)) {
      tell(log, "Left " + path_in(folder, newest->second->name) + ": " + os::io_error_text(error));
      continue;
    }
    // This backup now stands under the bundle's name, so the loop below must not look for it under
    // the old one.
    siblings.backups.erase(newest);
    for (const auto& backup : siblings.backups) {
      if (auto error = retire_entry(folder, backup.second->name, bundle))
        tell(log, "Left " + path_in(folder, backup.second->name) + ": " + os::io_error_text(error));
    }
  }
}

void settle_plugin_folder_leftovers(const AppData& app, const LeftoverLog& log,
                                    std::chrono::milliseconds wait) {
  for (const std::filesystem::path& path : known_vst3_folders(app)) {
    // The location test is given the path of an item inside the folder, as run_install_job does
    // with a destination; "x" stands in for one.
    if (is_system_location(path / "x")) continue;
    auto folder = os::open_folder(path, os::Links::follow);
    if (!folder.ok()) continue;
    // The claim lives until the end of this pass, so it covers the settling below. The wait is
    // passed anew for each folder.
    auto claim = claim_plugin_folder(folder.value, wait);
    if (!claim) {
      tell(log, "Left the hidden copies in " + path.string() + ": " + claim.error());
      continue;
    }
    settle_bundle_siblings(folder.value, log);
  }
}

void settle_download_folders(const std::filesystem::path& temp_root, const LeftoverLog& log) {
  auto root = os::open_folder(temp_root, os::Links::follow);
  if (!root.ok()) return;
  // Only download folders are kept from the listing of the temp folder, however wide it is.
  auto listing = os::file_ops().list_folder(root.value, os::every_entry, [](std::string_view name) {
    return name.starts_with(download_folder_prefix);
  });
  if (!listing.ok()) return;
  for (const os::FolderEntry& entry : listing.value.entries) {
    const std::string_view name = entry.name;
    // The slug may hold hyphens itself: the id is the last three runs.
    std::size_t dash = name.size();
    // Steps back over three hyphens. In "ostvhub_dl_my-eq-7-100-3" dash goes from 24 to 22, 18 and
    // 16, leaving "7-100-3" as the id. At 0, dash - 1 would wrap round and search the whole name
    // again, hence the test.
    for (int runs = 0; runs < 3 && dash != std::string_view::npos; ++runs)
      dash = dash == 0 ? std::string_view::npos : name.rfind('-', dash - 1);
    // The prefix is 11 characters long, so a dash at 11 or before would mean an empty slug. Names
    // of another form are passed over without a log line.
    if (dash == std::string_view::npos || dash <= download_folder_prefix.size() ||
        !is_unique_id_form(name.substr(dash + 1)))
      continue;
    if (entry.error || entry.status.kind != os::FileKind::directory ||
        entry.status.owner != os::invoking_user()) {
      tell(log, "Left " + path_in(root.value, entry.name) + ": not a download folder of this user");
      continue;
    }
    auto opened = os::open_folder_at(root.value, entry.name);
    if (!opened.ok()) {
      tell(log, "Left " + path_in(root.value, entry.name) + ": " + os::io_error_text(opened.error));
      continue;
    }
    // The lock takes over the folder's descriptor and is held until the end of this pass, past the
    // deletion.
    auto lock = os::try_lock_descriptor(os::UniqueFd(opened.value.release()));
    if (std::holds_alternative<os::LockHeldElsewhere>(lock)) continue;  // a running Hub's
    if (const auto* failed = std::get_if<os::LockFailed>(&lock)) {
      tell(log, "Left " + path_in(root.value, entry.name) + ": " + failed->reason);
      continue;
    }
    // Deleted while locked: a Hub that made this very name meanwhile finds it gone once it has the lock.
    if (auto error = os::remove_tree_at(root.value, entry.name))
      tell(log, "Left " + path_in(root.value, entry.name) + ": " + os::io_error_text(error));
  }
}

}  // namespace hub::engine
