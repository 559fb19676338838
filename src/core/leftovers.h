// What a killed Hub leaves of its own files, and how the next start tells them from anything else: the
// names the Hub makes end in a unique id (core/unique_id.h), and a save's temp sibling is
// "<stem>.tmp-<id>" (core/store.h). Only such names are ever touched; an entry that bears one but is not
// what the Hub makes there (a folder for a temp file, another user's entry) is left and named in the log.
// Threads: the caller's; the Hub settles its data folder at start, while it holds the folder's lock and
// before any thread of its own saves there. It must never delete anything but a regular file it made.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hub {

// Hears one line for the log about a leftover that was settled or left in place.
using LeftoverLog = std::function<void(const std::string& line)>;

// The log of the Hub and of the helper: each line on the standard error stream.
LeftoverLog standard_error_log();

// Whether `id` has the form of new_unique_id(): three runs of decimal digits joined by "-".
bool is_unique_id_form(std::string_view id);

// Removes the temp siblings that interrupted saves left in `folder`: regular files of this user named
// "<stem>.tmp-<id>" for one of `stems` (such as "installed") and an id of unique-id form. An entry of
// such a name that is anything else is left with a line in `log`; a folder that cannot be listed
// (absent, say) has nothing to settle. Never fails.
void settle_interrupted_saves(const std::filesystem::path& folder,
                              std::initializer_list<std::string_view> stems, const LeftoverLog& log);

}  // namespace hub
