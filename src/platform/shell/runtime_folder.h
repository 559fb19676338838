// The private runtime folder of the application: the single-instance socket and the tray icon live
// here. `$XDG_RUNTIME_DIR/<identifier>`, or `/tmp/<identifier>-<uid>` when that variable is unset or
// not absolute. The folder must be a real folder (not a link) owned by the user with no group or
// other permission bits; anything else is refused, never repaired, so another user cannot plant a
// socket or an icon for us. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/result.h"

namespace hub::shell {

// The folder's path for this identifier, runtime root (the value of XDG_RUNTIME_DIR, if any) and
// user id. Pure.
std::filesystem::path runtime_folder_path(std::string_view identifier,
                                          std::optional<std::string_view> runtime_root, uid_t uid);

// Creates the folder with mode 0700 when it is missing (its parent must exist), then checks it:
// a folder, not a symbolic link, owned by `owner`, mode without group or other bits.
// Fails with private_folder_sentence otherwise.
Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder, uid_t owner);

// The runtime folder of this process (environment and real user id), created and checked.
Result<std::filesystem::path> runtime_folder(std::string_view identifier);

// "The folder {} must be a folder of this user with mode 0700." with the path.
std::string private_folder_sentence(const std::filesystem::path& folder);

}  // namespace hub::shell
