// Where the Hub keeps its files on this machine: the stand-ins for the Windows known folders that
// the Hub reads. Pure lookups of the environment; any thread; never touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace hub::os {

// The application-data folder of `identifier`: `$XDG_CONFIG_HOME` (else `$HOME/.config`) followed by
// the identifier, the Linux counterpart of the roaming application-data folder. None when neither
// variable holds an absolute path (a relative one would make the Hub's files depend on the working
// folder). Does not check or create the folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// The folder for temporary files: `$TMPDIR` when it holds an absolute path, else /tmp (a relative one
// would make the folder, and the helper's socket in it, depend on the working folder).
std::filesystem::path temp_dir();

// The folder for this user's sockets and other runtime files: `$XDG_RUNTIME_DIR` when it holds an
// absolute path, else temp_dir().
std::filesystem::path runtime_dir();

}  // namespace hub::os
