// The app-data store: the Hub's own JSON files in its application-data folder. It owns the one atomic
// save (temp sibling, `previous` copy during the swap, restore when the final rename fails), the read
// that falls back to that `previous` copy, and the two text maps `settings.json` and `installed.json`.
// No locks and no caching: any thread may call it, but two saves of the same file must not overlap
// (the callers serialise them). It never leaves a half-written file in place, and a load-change-save
// never replaces a file that exists but could not be read. All file access goes through os::file_ops().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/result.h"
#include "platform/os/file_ops.h"

namespace hub {

// The content of settings.json and installed.json: text keys to text values, in no defined order.
using TextMap = std::unordered_map<std::string, std::string>;

// The resolved application-data folder, or none when this machine gives none; every operation below
// says what it does for an unresolved folder. A small value; copy it freely.
class AppData {
 public:
  // The folder of the application identifier `com.dadezazuz.hub` in the user's application-data folder.
  static AppData resolve();

  // A given folder (tests, or a folder resolved elsewhere); std::nullopt for an unresolved one.
  explicit AppData(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  const std::optional<std::filesystem::path>& dir() const { return dir_; }

 private:
  std::optional<std::filesystem::path> dir_;
};

// The `previous` sibling of a saved file: settings.json -> settings.previous.
std::filesystem::path previous_sibling(const std::filesystem::path& path);

// Writes `bytes` as the whole new content of the file `path`: creates the parent folders, writes a
// temp sibling (settings.tmp-<unique id>, created exclusively, never through a link) and syncs it,
// keeps the old file as the `previous` sibling during the swap, renames the temp file into place,
// syncs the folder and drops the `previous` copy. Errors: "Missing settings directory" (no parent),
// "Expected a file at {path}" (a folder, link or other non-file there), "Save failed: {}. Restore
// failed: {}. Previous file: {}" (final rename and its restore both failed; the old content is in
// that previous file), otherwise the system error text of the failed step. Whatever fails, the old or
// the new content stays readable through read_with_previous and no temp file is left (unless even
// its removal failed). When only the folder sync after the final rename fails, the save still
// succeeds: the new content is in place and the old one stays as `previous` until the next save.
Result<void> save_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`; when it does not exist, that of its `previous` sibling; when that does
// not exist either, `path` once more (a save may have completed between the two looks). Any other
// error of the first read is returned as it is and `previous` is not tried. Test the error with
// os::is_not_found.
os::IoResult<std::string> read_with_previous(const std::filesystem::path& path);

// The folder plus settings.json, or none when the folder is unresolved.
std::optional<std::filesystem::path> settings_path(const AppData& app);

// The settings map for display and decisions; never fails: no folder, no file, an unreadable file,
// invalid JSON, another top-level value than an object, or a member that is not text give an empty map.
TextMap load_settings(const AppData& app);

// The settings map for a caller that changes it and saves it whole. Absent file (and no `previous`
// copy): an empty map. Otherwise refuses whatever load_settings would turn into an empty map:
// "can't find the app settings folder", or "can't save {saving}: Could not read {file}: {reason}. The
// file was left unchanged.", `saving` naming what the caller was about to save.
Result<TextMap> load_settings_for_change(const AppData& app, std::string_view saving = "install location");

// Writes the map to settings.json in the pretty form. Errors: "can't find the app settings folder",
// "can't save install location: " and the error of creating the folder or of save_atomically, or the
// JSON writer's error text (a text that is not UTF-8).
Result<void> save_settings(const AppData& app, const TextMap& settings);

// Whether a text can be stored as the custom install folder: an absolute path (it begins with "/") with
// no NUL in it, which would cut the path short for the system calls.
bool is_absolute_folder_text(std::string_view text);

// The line that custom_vst3_dir writes to standard error, once per process, when the stored folder is
// not usable; the placeholder is settings.json's path.
inline constexpr std::string_view unusable_install_folder_line =
    "The install folder saved in {} is not an absolute folder path; the default folder is used.";

// The `vst3_dir` setting as a folder path when present and not empty, unchanged; else none. A value that
// fails is_absolute_folder_text (a hand-edited file) counts as none too, so the default folder is used:
// the first such read of the process says so on standard error (unusable_install_folder_line).
std::optional<std::filesystem::path> custom_vst3_dir(const AppData& app);

// The folder plus installed.json, or none when the folder is unresolved.
std::optional<std::filesystem::path> installed_versions_path(const AppData& app);

// The install records (slug to version, "@beta-sha256:<slug>" to digest) for display; never fails,
// with the same empty-map rules as load_settings.
TextMap load_installed_versions(const AppData& app);

// The install records for a caller that changes them and saves them whole. Absent file: an empty map.
// Otherwise refuses: "can't find the app record folder", or "could not save installed plugin
// versions: Could not read {file}: {reason}. The file was left unchanged."
Result<TextMap> load_installed_versions_for_change(const AppData& app);

// Writes the map to installed.json in the pretty form. Errors: "can't find the app record folder", the
// system error text of creating the folder, the JSON writer's error text, or "could not save installed
// plugin versions: " and the error of save_atomically.
Result<void> save_installed_versions(const AppData& app, const TextMap& versions);

// The pretty JSON form of a text map: `{`, one member per line indented by two spaces, `}`; `{}` when
// empty; no trailing line break. Keys are written sorted, so equal maps give equal bytes. Fails with
// the JSON writer's error text on a key or value that is not UTF-8.
Result<std::string> pretty_json(const TextMap& map);

}  // namespace hub
