/*
 * Answers the page's questions about install folders from the stored setting and the lookups of
 * engine/locations.h, worked out again on each call, with no state kept here. Setting and
 * resetting run the same sequence: take the operations lock, check the queue, load the settings,
 * alter one key, save them, then read the location back as the reply. A picked folder goes through
 * the set command, so it meets the same checks as a typed one. The open commands settle on one
 * existing or creatable folder and hand it to the caller's opener.
 */
#include "engine/location_commands.h"

#include <algorithm>
#include <utility>

#include "engine/locations.h"
#include "platform/base/utf8.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/known_folders.h"
#include "platform/os/system.h"

namespace hub::engine {
namespace {

// Setting writes this key and resetting erases it, so both must use the same text or a reset would
// leave the custom folder in force.
constexpr std::string_view vst3_dir_key = "vst3_dir";
// Any product's bundle name serves to ask whether a folder is one of the protected places.
constexpr std::string_view probe_bundle = "BXLM.vst3";

using os::exists_following_links;

// Built from the machine-wide folder without asking whether the brand folder exists;
// open_install_location has to deal with a missing one.
std::optional<std::filesystem::path> default_folder() {
  auto system = system_vst3_folder();
  if (!system) return std::nullopt;
  return *system / brand_folder_name;
}

std::string default_path_text() {
  auto folder = default_folder();
  return folder ? display_path(*folder) : std::string();
}

// The checks every folder change makes under the operations lock.
Result<void> may_change_folders(const LocationContext& context) {
  if (has_active_jobs(context.queue)) return fail(std::string(queue_busy_folders_sentence));
  return ok();
}

}  // namespace

json::Value to_json(const InstallLocation& location) {
  json::Value out = json::Value::object();
  out["path"] = location.path;
  out["custom"] = location.custom;
  out["default_path"] = location.default_path;
  if (location.wine_prefix) out["wine_prefix"] = *location.wine_prefix;
  return out;
}

json::Value to_json(const PluginLocation& location) {
  json::Value out = json::Value::object();
  out["path"] = location.path;
  out["custom"] = location.custom;
  out["default_path"] = location.default_path;
  out["existing"] = location.existing;
  out["requires_approval"] = location.requires_approval;
  // Both branches are wrapped as json::Value because the conditional needs one common type.
  out["migrating_from"] =
      location.migrating_from ? json::Value(*location.migrating_from) : json::Value(nullptr);
  return out;
}

InstallLocation get_install_location(const AppData& app) {
  InstallLocation location;
  location.default_path = default_path_text();
  // One read of the setting feeds both `custom` and `path`, so the two cannot disagree.
  const auto custom = custom_vst3_dir(app);
  location.custom = custom.has_value();
  location.path = custom ? custom->string() : location.default_path;
  // No prefix: the key is left out, so the page never reads an empty text as a folder.
  if (const auto prefix = os::wine_prefix()) location.wine_prefix = display_path(*prefix);
  return location;
}

Result<PluginLocation> get_plugin_install_location(const AppData& app, std::string_view slug) {
  if (!is_valid_slug(slug)) return fail(std::string(invalid_plugin_identifier_sentence));
  // `current` is where the installed copy lies, `target` where the next install writes. They part
  // when no custom folder is set and the copy lies directly in the machine-wide folder: the target
  // is then in the brand subfolder.
  auto current = plugin_destination(app, slug);
  if (!current) return current.failure();
  auto target = install_target(app, slug);
  if (!target) return target.failure();
  if (!target->has_parent_path()) return fail(std::string(no_plugin_folder_sentence));
  PluginLocation location;
  location.path = display_path(target->parent_path());
  location.custom = custom_vst3_dir(app).has_value();
  location.default_path = default_path_text();
  // Asks about the target only, so a copy still waiting to migrate gives false here and shows up
  // in `migrating_from` instead.
  location.existing = exists_following_links(*target);
  location.requires_approval = is_system_location(*target);
  // Compared with same_path rather than as text, so another spelling of one place, such as through
  // a link, is not reported as a move.
  if (exists_following_links(*current) && !same_path(*current, *target))
    location.migrating_from = display_path(*current);
  return location;
}

Result<InstallLocation> set_install_location(const LocationContext& context, std::string_view path) {
  // The guard lives until the function returns, so the queue check, the load and the save form one
  // step for other holders of this lock.
  auto operations = context.operations_lock.take();
  if (!operations) return fail(std::string(poisoned_lock_sentence));
  if (auto allowed = may_change_folders(context); !allowed) return allowed.failure();
  // NOTE: a NUL byte would cut the path short for the system calls, so the folder created would not be
  // the one stored; such a text is no folder path.
  if (!is_absolute_folder_text(path)) return fail(std::string(absolute_path_sentence));
  // The strict read comes first, so a refused save leaves no new folder behind.
  auto settings = load_settings_for_change(context.app);
  if (!settings) return settings.failure();
  // Creating the folder before saving means a path that cannot be created never becomes the stored
  // install folder.
  if (auto error = os::file_ops().create_directories(std::filesystem::path(path)))
    return fail(std::string(cannot_use_folder_prefix) + os::io_error_text(error));
  (*settings)[std::string(vst3_dir_key)] = std::string(path);
  if (auto saved = save_settings(context.app, *settings); !saved) return saved.failure();
  return get_install_location(context.app);
}

// Nothing on disk but the settings changes: bundles in the former custom folder stay there, and
// lookups stop searching it unless it is also another known folder.
Result<InstallLocation> reset_install_location(const LocationContext& context) {
  auto operations = context.operations_lock.take();
  if (!operations) return fail(std::string(poisoned_lock_sentence));
  if (auto allowed = may_change_folders(context); !allowed) return allowed.failure();
  auto settings = load_settings_for_change(context.app);
  if (!settings) return settings.failure();
  settings->erase(std::string(vst3_dir_key));
  if (auto saved = save_settings(context.app, *settings); !saved) return saved.failure();
  return get_install_location(context.app);
}

Result<std::optional<InstallLocation>> pick_install_location(const LocationContext& context,
                                                             const FolderPicker& pick) {
  auto chosen = pick();
  if (!chosen) return chosen.failure();
  // The emptiness test must come first, since the UTF-8 check dereferences the inner optional.
  if (!*chosen || !is_valid_utf8(**chosen)) return std::optional<InstallLocation>();
  // The queue is checked only now, so a job queued while the picker was open makes the choice
  // fail.
  auto location = set_install_location(context, **chosen);
  if (!location) return location.failure();
  return std::optional<InstallLocation>(std::move(location.value()));
}

Result<void> open_install_location(const AppData& app, const FolderOpener& open) {
  std::optional<std::filesystem::path> folder = custom_vst3_dir(app);
  if (!folder) folder = default_folder();
  if (!folder) return fail(std::string(no_install_folder_sentence));
  // is_system_location judges the parent of the path it gets, so a bundle name is joined on; the
  // bare folder would be judged by the folder above it.
  if (!exists_following_links(*folder) && is_system_location(*folder / probe_bundle)) {
    // The brand folder is made only by a protected install; show the machine-wide folder meanwhile.
    auto system = system_vst3_folder();
    if (!system) return fail(std::string(no_system_folder_sentence));
    return open(system->string());
  }
  // A missing folder that is not one of the protected places is created, so that the file manager
  // has something to show.
  if (auto error = os::file_ops().create_directories(*folder))
    return fail(std::string(cannot_open_folder_prefix) + os::io_error_text(error));
  return open(folder->string());
}

Result<void> open_plugin_location(const AppData& app, std::string_view slug, const FolderOpener& open) {
  if (!is_valid_slug(slug)) return fail(std::string(invalid_plugin_identifier_sentence));
  const auto copies = installed_bundle_copies(app, slug);
  if (copies.empty()) return fail(std::string(nothing_installed_sentence));
  // Several copies are no failure here, unlike in plugin_destination: the first one's folder is
  // opened.
  const auto& first = copies.front();
  if (!first.has_parent_path()) return fail(std::string(no_plugin_parent_sentence));
  return open(first.parent_path().string());
}

}  // namespace hub::engine
