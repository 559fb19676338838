/*
 * Finds the temp files of interrupted saves by name and deletes those that also pass a type and
 * owner check. The name filter is handed to the folder listing, so the loop judges only matching
 * entries. Each is handled on its own: one that cannot be read or removed is logged, if there is a
 * log, and the loop goes on.
 */
#include "core/leftovers.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub {
namespace {

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so without the empty check an id such as "1--2" would pass.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LeftoverLog standard_error_log() {
  return [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
}

bool is_unique_id_form(std::string_view id) {
  const auto first = id.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = id.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  return all_digits(id.substr(0, first)) && all_digits(id.substr(first + 1, second - first - 1)) &&
         all_digits(id.substr(second + 1));
}

void settle_interrupted_saves(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> stems, const LeftoverLog& log) {
  auto opened = os::open_folder(folder, os::Links::follow);
  if (!opened.ok()) return;
  // Only the temp files of the saves are kept from the listing, however wide the folder.
  const auto ours = [stems](std::string_view name) {
    return std::any_of(stems.begin(), stems.end(), [name](std::string_view stem) {
      return name.starts_with(stem) && name.substr(stem.size()).starts_with(".tmp-") &&
             is_unique_id_form(name.substr(stem.size() + 5));
    });
  };
  auto listing = os::file_ops().list_folder(opened.value, os::every_entry, ours);
  if (!listing.ok()) return;
  for (const os::FolderEntry& entry : listing.value.entries) {
    const std::string path = (folder / entry.name).string();
    if (entry.error) {
      if (log) log("Left " + path + ": " + os::io_error_text(entry.error));
      continue;
    }
    // The status is looked at only after entry.error was found clear.
    if (entry.status.kind != os::FileKind::regular || entry.status.owner != os::invoking_user()) {
      if (log) log("Left " + path + ": not a temp file of this Hub");
      continue;
    }
    // Removes through the folder handle that gave the listing, so the folder's path is not
    // resolved a second time.
    if (auto error = os::file_ops().remove_at(opened.value, entry.name, os::FileKind::regular)) {
      if (log) log("Left " + path + ": " + os::io_error_text(error));
    }
  }
}

}  // namespace hub
