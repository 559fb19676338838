/*
 * Decides where a product's VST3 bundle lies and where its next install goes. The custom,
 * machine-wide and known folders are resolved together, the bundle name is looked for in the known
 * folders, and the copies found decide the destination. Installs then go through one more step,
 * which moves a copy from the machine-wide folder into its brand subfolder. Folders are compared
 * with same_path throughout, so links and spellings of one existing folder count once. The code
 * only reads the file system.
 */
#include "engine/locations.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "engine/products.h"
#include "platform/base/sentence.h"
#include "platform/base/utf8.h"
#include "platform/os/known_folders.h"
#include "platform/os/system.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

// The folder that holds `path`, taken lexically. None for a path without one: the empty path, a bare
// root, or a single relative component (whose "parent" would be the empty path, which names no folder).
// A trailing separator does not count as a component, so "a/b/" lies in "a".
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path trimmed = path;
  // "a/b/" has an empty file name, and its parent_path is "a/b", so this step only drops the
  // separator. The second test keeps a bare "/" out.
  if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return std::nullopt;
  fs::path parent = trimmed.parent_path();
  // "a" has an empty parent and gives none, while "/a" gives "/".
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The text with trailing "/" and "\" removed: the fallback comparison of same_path.
std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// fs::canonical fails for a path that does not exist, so none is an ordinary answer here and sends
// same_path to its text comparison.
std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The known folders for a given custom folder and machine-wide folder.
std::vector<fs::path> known_folders_for(const std::optional<fs::path>& custom,
                                        const std::optional<fs::path>& system) {
  // The order matters: copies are found and listed in it, and open_plugin_location opens the
  // first.
  std::vector<fs::path> folders;
  const auto add = [&folders](const fs::path& candidate) {
    // A folder listed twice would make one bundle look like two copies, which destination_among
    // refuses. With the custom folder set to the machine-wide folder itself, four candidates
    // shrink to two: that folder and its brand subfolder.
    const bool seen = std::any_of(folders.begin(), folders.end(), [&candidate](const fs::path& known) {
      return same_path(known, candidate);
    });
    if (!seen) folders.push_back(candidate);
  };
  const auto& known = os::known_folders();

  if (custom) add(*custom);
  if (system) {
    add(*system / brand_folder_name);
    add(*system);
  }
  if (custom) add(*custom / brand_folder_name);
  if (auto local = known.folder_variable("LOCALAPPDATA")) {
    const fs::path user_folder = *local / "Programs" / "Common" / "VST3";
    add(user_folder / brand_folder_name);
    add(user_folder);
  }
  // Both variables may name the same folder; `add` then drops the repeat.
  for (const std::string_view variable : {"CommonProgramW6432", "CommonProgramFiles"}) {
    if (auto common = known.folder_variable(variable)) {
      add(*common / "VST3" / brand_folder_name);
      add(*common / "VST3");
    }
  }
  return folders;
}

// A metadata query that follows links: a file, a folder or a link to either exists; a broken link or
// a path that cannot be examined does not.
bool metadata_readable(const fs::path& path) { return os::exists_following_links(path); }

Result<fs::path> destination_among(const Vst3Folders& folders, const std::vector<fs::path>& copies,
                                   std::string_view slug) {
  const auto& custom = folders.custom;
  // Two or more copies leave no single destination, so the call fails and names each path for the
  // user to sort out.
  if (copies.size() >= 2) {
    std::string listed;
    for (const auto& copy : copies) {
      if (!listed.empty()) listed += "; ";
      listed += display_path(copy);
    }
    return fail(fill_sentence(multiple_copies_sentence, {slug, listed}));
  }
  if (copies.size() == 1) {
    const fs::path& copy = copies.front();
    // Without a custom folder a lone copy stays where it was found, even in a per-user folder.
    if (!custom) return copy;
    const auto parent = parent_of(copy);
    // A copy directly in the custom folder or in its brand subfolder is in place. One anywhere
    // else is refused, because installing into the custom folder would leave two copies.
    if (parent && (same_path(*parent, *custom) || same_path(*parent, *custom / brand_folder_name)))
      return copy;
    return fail(fill_sentence(already_installed_sentence, {slug, display_path(copy)}));
  }
  // A first install goes straight into a custom folder, but into the brand subfolder of the
  // machine-wide one.
  if (custom) return *custom / bundle_file_name(slug);
  if (folders.system) return *folders.system / brand_folder_name / bundle_file_name(slug);
  return fail(std::string(no_vst3_folder_sentence));
}

Result<fs::path> target_for(const Vst3Folders& folders, std::string_view slug) {
  auto destination = plugin_destination(folders, slug);
  if (!destination) return destination;
  const auto& system = folders.system;
  const auto parent = parent_of(*destination);
  // A custom folder switches the move off, even when it is the machine-wide folder itself.
  if (folders.custom || !system || !parent) return destination;
  if (same_path(*parent, *system)) {
    // A copy from before the brand subfolder existed moves into it; look the folder up again, as the
    // machine may have lost it since.
    const auto again = system_vst3_folder();
    if (!again) return fail(std::string(no_vst3_folder_sentence));
    return *again / brand_folder_name / bundle_file_name(slug);
  }
  return destination;
}

}  // namespace

// For text shown to people: replaced bytes mean the result may no longer name the file, so file
// operations need the path itself.
std::string display_path(const fs::path& path) { return replace_invalid_utf8(path.native()); }

std::optional<fs::path> system_vst3_folder() {
  auto common = os::known_folders().program_files_common_x64();
  if (!common) return std::nullopt;
  return *common / "VST3";
}

bool is_system_location(const fs::path& bundle) {
  // Only the direct parent counts: a bundle in the machine-wide folder or its brand subfolder
  // gives true, one in any other subfolder false. The bundle itself need not exist.
  const auto system = system_vst3_folder();
  if (!system) return false;
  const auto parent = parent_of(bundle);
  if (!parent) return false;
  return same_path(*system, *parent) || same_path(*system / brand_folder_name, *parent);
}

Vst3Folders resolve_vst3_folders(const AppData& app) {
  // The known folders are derived from the two values just read, so the three parts agree even if
  // the setting changes meanwhile.
  Vst3Folders folders{.custom = custom_vst3_dir(app), .system = system_vst3_folder()};
  folders.known = known_folders_for(folders.custom, folders.system);
  return folders;
}

std::vector<fs::path> known_vst3_folders(const AppData& app) { return resolve_vst3_folders(app).known; }

bool same_path(const fs::path& a, const fs::path& b) {
  const auto canonical_a = canonical_form(a);
  // Both forms are needed, so the second lookup is skipped once the first fails. If either path is
  // missing the texts decide: "/a/b/" equals "/a/b", but "/a/../b" does not equal "/b".
  const auto canonical_b = canonical_a ? canonical_form(b) : std::nullopt;
  if (canonical_a && canonical_b) return *canonical_a == *canonical_b;
  return without_trailing_separators(a.native()) == without_trailing_separators(b.native());
}

std::vector<fs::path> installed_bundle_copies(const Vst3Folders& folders, std::string_view slug) {
  std::vector<fs::path> copies;
  const std::string bundle = bundle_file_name(slug);
  for (const auto& folder : folders.known) {
    fs::path candidate = folder / bundle;
    if (metadata_readable(candidate)) copies.push_back(std::move(candidate));
  }
  return copies;
}

std::vector<fs::path> installed_bundle_copies(const AppData& app, std::string_view slug) {
  return installed_bundle_copies(resolve_vst3_folders(app), slug);
}

// Spares a caller that already has the copies a second search; they must come from the same
// folders and slug.
Result<fs::path> plugin_destination(const Vst3Folders& folders, std::string_view slug,
                                    const std::vector<fs::path>& copies) {
  return destination_among(folders, copies, slug);
}

Result<fs::path> plugin_destination(const Vst3Folders& folders, std::string_view slug) {
  return destination_among(folders, installed_bundle_copies(folders, slug), slug);
}

Result<fs::path> plugin_destination(const AppData& app, std::string_view slug) {
  return plugin_destination(resolve_vst3_folders(app), slug);
}

// The slug is not checked here, so callers validate it first, as get_plugin_install_location does.
Result<fs::path> install_target(const AppData& app, std::string_view slug) {
  return target_for(resolve_vst3_folders(app), slug);
}

Result<std::string> describe_destination(const AppData& app, const Request& request) {
  // A placeholder that each branch going on overwrites; a request without the VST3 format returns
  // empty text instead.
  Result<fs::path> path = fail("");
  // An uninstall names where the copy is, an install where it will be. For a copy directly in the
  // machine-wide folder, with no custom folder set, the first gives that folder and the second its
  // brand subfolder.
  if (request.action == Action::uninstall) {
    path = plugin_destination(app, request.slug);
  } else if (std::find(request.formats.begin(), request.formats.end(), vst3_format_tag) !=
             request.formats.end()) {
    path = install_target(app, request.slug);
  } else {
    return std::string();
  }
  if (!path) return path.failure();
  const auto parent = parent_of(*path);
  if (!parent) return fail(std::string(no_vst3_folder_configured_sentence));
  // Only the VST3 format produces a part, so there is nothing to join with destination_separator.
  return std::string(vst3_destination_prefix) + display_path(*parent);
}

std::vector<TaggedFolder> tag_vst3_paths(const std::vector<fs::path>& folders) {
  std::vector<TaggedFolder> tagged;
  tagged.reserve(folders.size());
  for (const auto& folder : folders) tagged.push_back(TaggedFolder{folder, std::string(vst3_format_tag)});
  return tagged;
}

}  // namespace hub::engine
