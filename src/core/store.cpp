#include "core/store.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include "core/unique_id.h"
#include "hub/build_config.h"
#include "platform/base/sentence.h"
#include "platform/json/json.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"

namespace hub {
namespace {

constexpr std::string_view missing_settings_directory = "Missing settings directory";
constexpr std::string_view expected_a_file_at = "Expected a file at ";
constexpr std::string_view settings_folder_unresolved = "can't find the app settings folder";
constexpr std::string_view settings_save_prefix = "can't save install location: ";
constexpr std::string_view records_folder_unresolved = "can't find the app record folder";
constexpr std::string_view records_save_prefix = "could not save installed plugin versions: ";

constexpr std::string_view settings_file_name = "settings.json";
constexpr std::string_view installed_file_name = "installed.json";

std::string save_and_restore_failed(const std::string& save_error, const std::string& restore_error,
                                    const std::filesystem::path& previous) {
  return "Save failed: " + save_error + ". Restore failed: " + restore_error +
         ". Previous file: " + previous.string();
}

std::string could_not_read(const std::filesystem::path& file, const std::string& reason) {
  return "Could not read " + file.string() + ": " + reason + ". The file was left unchanged.";
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path sibling = path;
  sibling.replace_extension(extension);
  return sibling;
}

Error io_failure(const std::error_code& error) { return fail(os::io_error_text(error)); }

// Steps 6 to 8 of the save: from the freshly created temp file to the swap.
Result<void> write_and_swap(os::FileOps& ops, os::File file, const std::filesystem::path& path,
                            const std::filesystem::path& previous, std::string_view bytes) {
  const std::filesystem::path temp = file.path();
  if (auto error = ops.write_all(file, bytes)) return io_failure(error);
  // NOTE: the data must be on the disk before any rename, or a crash could leave an empty file under
  // the real name.
  if (auto error = ops.sync(file)) return io_failure(error);
  if (auto error = ops.close(file)) return io_failure(error);

  const auto current = ops.status(path);
  if (!current.ok() && !os::is_not_found(current.error)) return io_failure(current.error);
  if (current.ok()) {
    const auto stale = ops.status(previous);
    if (!stale.ok() && !os::is_not_found(stale.error)) return io_failure(stale.error);
    if (stale.ok()) {
      if (auto error = ops.remove(previous)) return io_failure(error);
    }
    if (auto error = ops.rename(path, previous)) return io_failure(error);
  }

  if (auto error = ops.rename(temp, path)) {
    const std::string save_error = os::io_error_text(error);
    // A `previous` left by an interrupted save counts too: it is what readers see now.
    if (!current.ok() && !ops.status(previous).ok()) return fail(save_error);
    if (auto restore = ops.rename(previous, path)) {
      return fail(save_and_restore_failed(save_error, os::io_error_text(restore), previous));
    }
    return fail(save_error);
  }

  // NOTE: until the folder is synced the renames may not survive a crash, so the `previous` copy is
  // dropped only after a successful sync; a crash can then never lose both the old and the new name.
  // The new content is in place either way, so a failed sync does not fail the save (its caller would
  // otherwise undo a change that the file already holds); the next save removes the kept copy.
  if (ops.sync_directory(path.parent_path())) return ok();
  if (ops.status(previous).ok()) (void)ops.remove(previous);
  return ok();
}

struct ReadOutcome {
  os::IoResult<std::string> content;
  std::filesystem::path file;  // the file whose read gave `content`
};

ReadOutcome read_with_previous_from(const std::filesystem::path& path) {
  os::FileOps& ops = os::file_ops();
  auto first = ops.read_file(path);
  if (first.ok() || !os::is_not_found(first.error)) return {std::move(first), path};
  const auto previous = previous_sibling(path);
  auto fallback = ops.read_file(previous);
  if (fallback.ok() || !os::is_not_found(fallback.error)) return {std::move(fallback), previous};
  // NOTE: a save can complete between the two looks (the file was between its renames at the first,
  // and its `previous` copy already gone at the second), so the file itself is read once more.
  return {ops.read_file(path), path};
}

// One JSON object whose members are all text; the error is the reason it is not.
Result<TextMap> parse_text_map(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document.ok()) return document.failure();
  const json::Value& object = document.value();
  if (!object.is_object()) return fail("the document is not a JSON object");
  TextMap map;
  map.reserve(object.size());
  for (const auto& [key, value] : object.items()) {
    if (!value.is_string()) return fail("the value of `" + key + "` is not text");
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

std::optional<std::filesystem::path> file_in(const AppData& app, std::string_view name) {
  if (!app.dir()) return std::nullopt;
  return *app.dir() / name;
}

TextMap load_leniently(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto read = read_with_previous(*path);
  if (!read.ok()) return {};
  auto map = parse_text_map(read.value);
  if (!map.ok()) return {};
  return std::move(map).value();
}

Result<TextMap> load_for_change(const std::optional<std::filesystem::path>& path, std::string_view unresolved,
                                std::string_view prefix) {
  if (!path) return fail(std::string(unresolved));
  auto read = read_with_previous_from(*path);
  if (!read.content.ok()) {
    if (os::is_not_found(read.content.error)) return TextMap{};
    return fail(std::string(prefix) + could_not_read(read.file, os::io_error_text(read.content.error)));
  }
  auto map = parse_text_map(read.content.value);
  if (!map.ok()) return fail(std::string(prefix) + could_not_read(read.file, map.error()));
  return map;
}

}  // namespace

AppData AppData::resolve() { return AppData(os::app_data_dir(config::identifier)); }

std::filesystem::path previous_sibling(const std::filesystem::path& path) {
  return with_extension(path, "previous");
}

Result<void> save_atomically(const std::filesystem::path& path, std::string_view bytes) {
  os::FileOps& ops = os::file_ops();
  const auto parent = path.parent_path();
  if (parent.empty()) return fail(std::string(missing_settings_directory));
  if (auto error = ops.create_directories(parent)) return io_failure(error);

  // NOTE: a link counts as "not a file": the save replaces entries, it never writes through a link.
  const auto existing = ops.status(path);
  if (existing.ok() && existing.value.kind != os::FileKind::regular) {
    return fail(std::string(expected_a_file_at) + path.string());
  }
  if (!existing.ok() && !os::is_not_found(existing.error)) return io_failure(existing.error);

  const auto temp = with_extension(path, "tmp-" + new_unique_id());
  auto created = ops.create_exclusive(temp);
  // Nothing to clean up here: whatever already sat at the temp name is not ours to delete.
  if (!created.ok()) return io_failure(created.error);
  Result<void> result = write_and_swap(ops, std::move(created.value), path, previous_sibling(path), bytes);
  if (ops.status(temp).ok()) (void)ops.remove(temp);
  return result;
}

os::IoResult<std::string> read_with_previous(const std::filesystem::path& path) {
  return read_with_previous_from(path).content;
}

std::optional<std::filesystem::path> settings_path(const AppData& app) {
  return file_in(app, settings_file_name);
}

TextMap load_settings(const AppData& app) { return load_leniently(settings_path(app)); }

Result<TextMap> load_settings_for_change(const AppData& app, std::string_view saving) {
  return load_for_change(settings_path(app), settings_folder_unresolved,
                         "can't save " + std::string(saving) + ": ");
}

Result<void> save_settings(const AppData& app, const TextMap& settings) {
  const auto path = settings_path(app);
  if (!path) return fail(std::string(settings_folder_unresolved));
  if (auto error = os::file_ops().create_directories(path->parent_path())) {
    return fail(std::string(settings_save_prefix) + os::io_error_text(error));
  }
  auto bytes = pretty_json(settings);
  if (!bytes.ok()) return bytes.failure();
  if (auto saved = save_atomically(*path, bytes.value()); !saved.ok()) {
    return fail(std::string(settings_save_prefix) + saved.error());
  }
  return ok();
}

bool is_absolute_folder_text(std::string_view text) {
  return text.starts_with('/') && text.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> custom_vst3_dir(const AppData& app) {
  const TextMap settings = load_settings(app);
  const auto found = settings.find("vst3_dir");
  if (found == settings.end() || found->second.empty()) return std::nullopt;
  if (!is_absolute_folder_text(found->second)) {
    // NOTE: a relative folder would follow the Hub's working folder; the location commands never store
    // one, so only a hand edit gets here, and every location read would say it again without the flag.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      std::cerr << fill_sentence(unusable_install_folder_line, {settings_path(app)->string()}) << '\n';
      std::cerr.flush();
    }
    return std::nullopt;
  }
  return std::filesystem::path(found->second);
}

std::optional<std::filesystem::path> installed_versions_path(const AppData& app) {
  return file_in(app, installed_file_name);
}

TextMap load_installed_versions(const AppData& app) { return load_leniently(installed_versions_path(app)); }

Result<TextMap> load_installed_versions_for_change(const AppData& app) {
  return load_for_change(installed_versions_path(app), records_folder_unresolved, records_save_prefix);
}

Result<void> save_installed_versions(const AppData& app, const TextMap& versions) {
  const auto path = installed_versions_path(app);
  if (!path) return fail(std::string(records_folder_unresolved));
  if (auto error = os::file_ops().create_directories(path->parent_path())) return io_failure(error);
  auto bytes = pretty_json(versions);
  if (!bytes.ok()) return bytes.failure();
  if (auto saved = save_atomically(*path, bytes.value()); !saved.ok()) {
    return fail(std::string(records_save_prefix) + saved.error());
  }
  return ok();
}

Result<std::string> pretty_json(const TextMap& map) {
  std::vector<const TextMap::value_type*> members;
  members.reserve(map.size());
  for (const auto& member : map) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  json::Value object = json::Value::object();
  for (const auto* member : members) object[member->first] = member->second;
  return json::dump_pretty(object);
}

}  // namespace hub
