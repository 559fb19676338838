// Start at login on Linux: an XDG autostart entry (`<name>.desktop` in `$XDG_CONFIG_HOME/autostart`,
// else `~/.config/autostart`), the stand-in for the product's values under the current user's Run
// and StartupApproved\Run keys.
//
// An entry is enabled when it exists and its [Desktop Entry] group holds neither `Hidden=true` nor
// `X-GNOME-Autostart-enabled=false`, the keys desktop environments write when the user turns an entry
// off. All file access goes through os::file_ops(), so tests can fail any step. Any thread; callers
// serialise changes of one entry. It never leaves a half-written entry: writes go to a temp sibling
// that is renamed into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hub::os {

// The autostart folder, or none when neither XDG_CONFIG_HOME nor HOME holds an absolute path.
std::optional<std::filesystem::path> autostart_dir();

// One argument of an Exec line: in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a
// backslash and `%` doubled (the Exec rules), then the string escaping of the value type applied
// (`\` doubled; line feed, tab and carriage return as `\n`, `\t`, `\r`).
std::string desktop_exec_argument(std::string_view text);

// The whole entry that enabling writes: an application named `name` that runs the quoted
// `executable` followed by `argument` (a plain word such as --from-login), without a disabling key.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable,
                                 std::string_view argument);

// Whether an entry's text counts as enabled (see above). Pure.
bool autostart_text_enabled(std::string_view text);

// The entry's bytes, or none when it (or the autostart folder) does not exist (ENOENT, ENOTDIR).
// Fails with "Cannot read login startup settings ({errno})".
Result<std::optional<std::string>> read_autostart_entry(std::string_view file_name);

// Whether the entry is enabled; a missing entry or folder is off. Fails as read_autostart_entry.
Result<bool> autostart_enabled(std::string_view file_name);

// Replaces the entry with `text`, atomically. Fails with "Cannot open login startup settings
// ({errno})" when the folder cannot be created, "Cannot save login startup settings ({errno})" when
// the entry cannot be written; the errno is in decimal. A failure leaves the old entry (or none).
Result<void> write_autostart_entry(std::string_view file_name, std::string_view text);

// Deletes the entry. A missing entry is a failure: "Cannot remove login startup settings (2)".
Result<void> remove_autostart_entry(std::string_view file_name);

}  // namespace hub::os
