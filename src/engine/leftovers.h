// Settling what a kill left of the Hub's own work on plugin bundles: the hidden staging and backup
// siblings of a placement (".<name>.stage-<id>", ".<name>.backup-<id>"; engine/placement.h) and the
// download folders of the job runner ("ostvhub_dl_<slug>-<id>" in the temp folder, each locked by the
// job that uses it). A lone backup is the bundle of a placement that a kill cut off before its commit,
// since a committed placement deletes its backups under their stage name, so it goes back under the
// bundle's name; a stage, and a backup beside a bundle, are copies that nothing needs any more.
// Threads: the Hub's setup step (before the worker starts), and the elevated helper at the start of a
// batch, for the folders of the machine-wide folder it holds open.
// It must never touch a name it does not make, nor an entry that neither root nor the invoking user
// owns, never replace an entry by a rename, never follow a link, and never delete a download folder that
// a running Hub holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/leftovers.h"
#include "core/store.h"
#include "platform/os/file_ops.h"

namespace hub::engine {

// A hidden sibling of a bundle, taken apart: the bundle's name ("<Name>.vst3"), its kind and its id.
struct HiddenSibling {
  std::string bundle;
  bool backup = false;  // false: a stage
  std::string id;
};

// ".<Name>.vst3.stage-<id>" or ".<Name>.vst3.backup-<id>" with an id of unique-id form; else none.
std::optional<HiddenSibling> parse_hidden_sibling(std::string_view name);

// Settles the hidden siblings in the open plugin folder `folder`: every stage is deleted; for each
// bundle name, when a folder stands under it its backups are deleted, and when nothing does, the newest
// backup (by its id's time and counter) is renamed back to it and the others are deleted. Whatever is not
// done for a sibling (its owner, a link or file under the bundle's name, a failed step) is a line in
// `log`. Never fails.
void settle_bundle_siblings(const os::File& folder, const LeftoverLog& log);

// The same for the plugin folders of `app` that the Hub writes itself: the known folders outside the
// machine-wide folder and its brand subfolder (the helper settles those). Folders that do not exist have
// nothing to settle.
void settle_plugin_folder_leftovers(const AppData& app, const LeftoverLog& log);

// Deletes the download folders in `temp_root` whose lock no running Hub holds: folders of the invoking
// user named "ostvhub_dl_" followed by a slug, "-" and an id of unique-id form. One held by a running
// Hub is left alone without a word; any other of such a name that is not deleted is a line in `log`.
void settle_download_folders(const std::filesystem::path& temp_root, const LeftoverLog& log);

}  // namespace hub::engine
