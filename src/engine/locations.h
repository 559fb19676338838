// Install locations: where a plugin bundle lives. Knows the plugin folders of the machine (the
// machine-wide VST3 folder inside the Wine prefix and its "Ostrevan" subfolder, the per-user folder,
// the common folders and the user's custom folder), finds the copies of a product already installed,
// chooses the bundle path that an install, update, repair or removal acts on, and tells whether a bundle
// lies in the protected area that only the elevated installer may change.
// Threads: any (main, command, install worker, blocking pool) at the same time; no lock, no shared
// state; the operations that take the application read settings.json afresh on every call, those that
// take a Vst3Folders use the one read it was resolved from.
// It must never change a file: every operation is read-only with respect to plugin folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "engine/queue_records.h"
#include "platform/base/result.h"

namespace hub::engine {

// The brand subfolder of the maker's bundles inside a VST3 folder.
inline constexpr std::string_view brand_folder_name = "Ostrevan";

// "{slug}" then the copies' display paths in known-folder order joined with "; ".
inline constexpr std::string_view multiple_copies_sentence =
    "Multiple copies of {} were found: {}. Choose which copy to keep before updating or uninstalling.";
// "{slug}" then the copy's display path.
inline constexpr std::string_view already_installed_sentence =
    "{} is already installed at {}. Select that folder to update this copy; changing the default does "
    "not move existing files.";
inline constexpr std::string_view no_vst3_folder_sentence = "No VST3 folder is configured";
// The destination text of a bundle path without a parent (note: without "is").
inline constexpr std::string_view no_vst3_folder_configured_sentence = "No VST3 folder configured";

// What every destination text starts with, and what joins the parts of several formats.
inline constexpr std::string_view vst3_destination_prefix = "VST3: ";
inline constexpr std::string_view destination_separator = " · ";
inline constexpr std::string_view vst3_format_tag = "vst3";

// The display form of a path shown to the user: the native path text, with byte sequences that are
// not UTF-8 replaced by U+FFFD. Never fails.
std::string display_path(const std::filesystem::path& path);

// The machine-wide VST3 folder: the known 64-bit Common Files folder joined with "VST3", without
// consulting the disk. None when the known folder is unavailable (no Wine prefix can be derived).
std::optional<std::filesystem::path> system_vst3_folder();

// True when the bundle's parent folder (taken lexically) is the same place as the machine-wide VST3
// folder or as its "Ostrevan" subfolder. False without a machine-wide folder or a parent. Never fails.
bool is_system_location(const std::filesystem::path& bundle);

// The plugin folders of the machine as one settings read gives them: the custom folder (custom_vst3_dir),
// the machine-wide folder (system_vst3_folder) and the known folders made from both. What a lookup of
// many products at once (the library rows) resolves one time and asks for every product; a snapshot,
// so a settings change after it is not seen.
struct Vst3Folders {
  std::optional<std::filesystem::path> custom{};
  std::optional<std::filesystem::path> system{};
  std::vector<std::filesystem::path> known{};  // known_vst3_folders' list
};

// Reads the settings once and compares the candidate folders once. Never fails.
Vst3Folders resolve_vst3_folders(const AppData& app);

// The known plugin folders, in this order, each kept only when same_path finds no earlier equal entry:
// the custom folder; the machine-wide folder + "Ostrevan"; the machine-wide folder; the custom folder +
// "Ostrevan"; LOCALAPPDATA/Programs/Common/VST3 + "Ostrevan" and without it; CommonProgramW6432/VST3 +
// "Ostrevan" and without it; CommonProgramFiles/VST3 + "Ostrevan" and without it. A missing source
// contributes nothing; folders need not exist. Reads the settings; never fails.
std::vector<std::filesystem::path> known_vst3_folders(const AppData& app);

// Whether two paths name the same place: equal canonical forms when both resolve (links followed);
// otherwise the texts as passed, with trailing "/" and "\" removed, equal byte for byte (no case folding
// and no normalisation of inner separators: Linux file systems are case-sensitive). Never fails.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// For each known folder in order, the folder joined with bundle_file_name(slug), kept when its metadata
// can be read following links (a file, a folder or a link to either; a broken link does not count).
std::vector<std::filesystem::path> installed_bundle_copies(const AppData& app, std::string_view slug);
std::vector<std::filesystem::path> installed_bundle_copies(const Vst3Folders& folders, std::string_view slug);

// The bundle that an update, repair or removal of the slug acts on, and where a new install goes. Fails
// with multiple_copies_sentence (two or more copies), already_installed_sentence (one copy outside the
// custom folder and its "Ostrevan" subfolder while a custom folder is set) or no_vst3_folder_sentence
// (no copy, no custom folder and no machine-wide folder).
Result<std::filesystem::path> plugin_destination(const AppData& app, std::string_view slug);
Result<std::filesystem::path> plugin_destination(const Vst3Folders& folders, std::string_view slug);
// The same for `copies`, the installed_bundle_copies of the slug in these folders just taken (so the
// disk is looked at once for both).
Result<std::filesystem::path> plugin_destination(const Vst3Folders& folders, std::string_view slug,
                                                 const std::vector<std::filesystem::path>& copies);

// The bundle path that an install of the slug writes: plugin_destination, except that a copy lying
// directly in the machine-wide folder (from before the brand subfolder) is reinstalled into its
// "Ostrevan" subfolder. Failures: those of plugin_destination, or no_vst3_folder_sentence when the
// machine-wide folder vanished between the two lookups.
Result<std::filesystem::path> install_target(const AppData& app, std::string_view slug);

// The destination text that a queue job stores: "VST3: " followed by the display form of the folder
// that holds (an uninstall: plugin_destination) or will hold (otherwise, when "vst3" is among the
// formats: install_target) the bundle; the empty text when the request has no "vst3" format and is no
// uninstall. Failures: those of the lookup, or no_vst3_folder_configured_sentence for a path without
// a parent.
Result<std::string> describe_destination(const AppData& app, const Request& request);

// A plugin folder with the format it serves.
struct TaggedFolder {
  std::filesystem::path path;
  std::string format;  // "vst3"

  bool operator==(const TaggedFolder&) const = default;
};

// The same folders in the same order, each tagged "vst3" (plugin cleanup's approved folders).
std::vector<TaggedFolder> tag_vst3_paths(const std::vector<std::filesystem::path>& folders);

}  // namespace hub::engine
