// The install-location commands of the page: reading the install folder (in general and for one
// product), choosing a custom folder (typed or picked), returning to the default, and opening the
// install folder or a product's folder in the file manager. They change only the `vst3_dir` setting,
// always under the operations lock and only while the install queue is idle, so queued jobs keep the
// destination they were queued for.
// Threads: the command thread, except pick_install_location, whose picker blocks (the blocking pool).
// Lock order: the operations lock, then the queue's (inside has_active_jobs).
// It must never move bundles, create the machine-wide brand folder, or hand a path to a shell: folders
// are opened through the opener function as one argument.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/interlocks.h"
#include "core/store.h"
#include "engine/install_queue.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::engine {

// The result of get/set/reset/pick_install_location.
struct InstallLocation {
  std::string path;          // the custom folder when set, else the default folder
  bool custom = false;       // a custom folder is set
  std::string default_path;  // the default folder; empty when the machine-wide folder is unavailable
  // The Wine prefix that gives the machine-wide folder (display form); always present on Linux, empty
  // when no prefix can be derived.
  std::optional<std::string> wine_prefix;

  bool operator==(const InstallLocation&) const = default;
};

// The result of get_plugin_install_location.
struct PluginLocation {
  std::string path;  // the folder that will hold the product's bundle (the parent of install_target)
  bool custom = false;
  std::string default_path;
  bool existing = false;                      // something exists at the install_target path
  bool requires_approval = false;             // the install target is a system location
  std::optional<std::string> migrating_from;  // the installed copy when it is elsewhere

  bool operator==(const PluginLocation&) const = default;
};

// Keys in the order of the structs; `wine_prefix` left out when absent, `migrating_from` written as null.
json::Value to_json(const InstallLocation& location);
json::Value to_json(const PluginLocation& location);

inline constexpr std::string_view queue_busy_folders_sentence =
    "Wait for the install queue to finish before changing folders.";
inline constexpr std::string_view absolute_path_sentence = "Choose an absolute folder path.";
inline constexpr std::string_view cannot_use_folder_prefix = "can't use that folder: ";
inline constexpr std::string_view no_plugin_folder_sentence = "No plugin folder";
inline constexpr std::string_view no_install_folder_sentence = "no install folder";
inline constexpr std::string_view no_system_folder_sentence = "Cannot locate system VST3 folder";
inline constexpr std::string_view cannot_open_folder_prefix = "can't open that folder: ";
inline constexpr std::string_view nothing_installed_sentence =
    "No installed VST3 bundle was found. Refresh the library.";
inline constexpr std::string_view no_plugin_parent_sentence = "Cannot locate plugin folder";

// What the folder-changing commands take.
struct LocationContext {
  AppData app;
  InstallQueue& queue;
  OperationsLock& operations_lock;
};

// Shows the folder picker and waits: the chosen folder's native path bytes, none when cancelled, or the
// picker's failure. The shell's pick_folder with no title.
using FolderPicker = std::function<Result<std::optional<std::string>>()>;
// Opens a folder in the file manager (one argument, never a shell): os::open_folder in the product.
using FolderOpener = std::function<Result<void>(const std::string& folder)>;

// The install folder as it is now. Never fails.
InstallLocation get_install_location(const AppData& app);

// Where the product's bundle will go. Fails with "Invalid plugin identifier", the refusals of
// plugin_destination and install_target, or "No plugin folder".
Result<PluginLocation> get_plugin_install_location(const AppData& app, std::string_view slug);

// Makes `path` the custom folder: under the operations lock ("poisoned lock: another task failed
// inside"), refused while jobs are queued or running, the path absolute (begins with "/"), the folder
// created ("can't use that folder: {error}"), the setting saved strictly (an unreadable settings.json
// refuses and stays as it is). Stores the text exactly as given.
Result<InstallLocation> set_install_location(const LocationContext& context, std::string_view path);

// Removes the custom folder (the settings are saved even when none was set); same lock and queue checks.
Result<InstallLocation> reset_install_location(const LocationContext& context);

// Shows the picker (no lock held while it is open); none when cancelled or when the choice is not a
// file-system path (its bytes are not valid UTF-8); else set_install_location with the chosen native
// path. Blocking: call it from the blocking pool.
Result<std::optional<InstallLocation>> pick_install_location(const LocationContext& context,
                                                             const FolderPicker& pick);

// Opens the custom folder, else the default one (the machine-wide folder itself when the brand folder
// does not exist yet; that is never created here). Failures: "no install folder", "Cannot locate system
// VST3 folder", "can't open that folder: {error}", the opener's sentence.
Result<void> open_install_location(const AppData& app, const FolderOpener& open);

// Opens the folder of the first installed copy in known-folder order. Failures: "Invalid plugin
// identifier", "No installed VST3 bundle was found. Refresh the library.", "Cannot locate plugin
// folder", the opener's sentence.
Result<void> open_plugin_location(const AppData& app, std::string_view slug, const FolderOpener& open);

}  // namespace hub::engine
