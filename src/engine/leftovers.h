// Settling what a kill left of the Hub's own work on plugin bundles: the hidden staging and backup
// siblings of a placement (".<name>.stage-<id>", ".<name>.backup-<id>"; engine/placement.h) and the
// download folders of the job runner ("ostvhub_dl_<slug>-<id>" in the temp folder, each locked by the
// job that uses it). A committed placement renames its backups to stage names before it deletes them, so
// a backup under its own name is the whole old copy of an operation that a kill cut off before its
// commit: the bundle beside it, if any, is that operation's new copy and goes, and the backup goes back
// under the bundle's name. A stage is a copy that nothing needs any more.
// Threads: the Hub's setup step (before the worker starts), and the elevated helper at the start of a
// batch, for the folders of the machine-wide folder it holds open; each settles a folder only while it
// holds the folder's claim (claim_plugin_folder), so no running transaction's copies are touched.
// It must never touch a name it does not make, nor a hidden copy of a bundle that is not one of the
// Hub's products, nor an entry that neither root nor the invoking user owns, never replace an entry by a
// rename, never rename anything partial to a bundle's name, never follow a link, and never delete a
// download folder that a running Hub holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Whether `bundle` ("<Name>.vst3") is the bundle name of one of the Hub's products.
bool is_product_bundle_name(std::string_view bundle);

// Whether a backup of the bundle at `bundle` lies beside it in its folder: an operation cut off before
// its commit, whose old copy settling puts back. A folder that cannot be listed holds none.
bool has_backup_beside(const std::filesystem::path& bundle);

// Takes the entry `name` of the open folder `folder` away whole: renamed to a fresh stage name of
// `bundle` first, then deleted, so that a kill meanwhile leaves a stage, never a half-deleted tree under
// a bundle's or a backup's name. The first error.
std::error_code retire_entry(const os::File& folder, const std::string& name, const std::string& bundle);

// Settles the hidden siblings of the Hub's products in the open plugin folder `folder`, whose claim the
// caller holds: every stage is deleted; for each bundle name with backups, a bundle folder standing
// under the name is retired and the newest backup (by its id's time and counter) is renamed back to it;
// the other backups are retired. Whatever is not done for a sibling (its owner, a link or file under the
// bundle's name, a failed step) is a line in `log`. Never fails.
void settle_bundle_siblings(const os::File& folder, const LeftoverLog& log);

// The same for the plugin folders of `app` that the Hub writes itself: the known folders outside the
// machine-wide folder and its brand subfolder (the helper settles those), each only when its claim can
// be had within `wait`; one that another transaction holds is left with a line. Folders that do not exist
// have nothing to settle.
void settle_plugin_folder_leftovers(const AppData& app, const LeftoverLog& log,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Deletes the download folders in `temp_root` whose lock no running Hub holds: folders of the invoking
// user named "ostvhub_dl_" followed by a slug, "-" and an id of unique-id form. One held by a running
// Hub is left alone without a word; any other of such a name that is not deleted is a line in `log`.
void settle_download_folders(const std::filesystem::path& temp_root, const LeftoverLog& log);

}  // namespace hub::engine
