// The Windows known folders and folder variables that the install engine reads, mapped onto the Wine
// prefix: the Hub's plugins are Windows VST3 bundles that run through Wine, so the "machine-wide"
// Common Files folder is the one inside the prefix (`$WINEPREFIX`, else `~/.wine`).
// Pure lookups of the environment; any thread; never touches the disk. Tests swap the process-wide
// instance with ScopedKnownFolders (for instance to make the machine-wide folder unavailable) while no
// other thread uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace hub::os {

// The Wine prefix: `$WINEPREFIX` when it holds an absolute path, else `$HOME/.wine` when `WINEPREFIX`
// is unset or empty and `$HOME` is absolute. None otherwise (Wine itself refuses a relative prefix).
std::optional<std::filesystem::path> wine_prefix();

// The folders behind one narrow interface, so that tests can take any of them away.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  // The 64-bit Common Files folder (FOLDERID_ProgramFilesCommonX64):
  // <prefix>/drive_c/Program Files/Common Files. None when no prefix can be derived.
  virtual std::optional<std::filesystem::path> program_files_common_x64() const;

  // A Windows environment variable that names a folder (`LOCALAPPDATA`, `CommonProgramW6432`,
  // `CommonProgramFiles`): its value, exactly as set, when set and not empty; else the value Wine gives
  // a Windows program in the prefix (<prefix>/drive_c/users/<user>/AppData/Local for LOCALAPPDATA,
  // <prefix>/drive_c/Program Files/Common Files for the other two). None when unset and no prefix (or,
  // for LOCALAPPDATA, no user name) can be derived, and for any other name that is unset.
  virtual std::optional<std::filesystem::path> folder_variable(std::string_view name) const;
};

// The instance that code calls: the real environment unless a test swapped it.
const KnownFolders& known_folders();

// Installs `folders` as known_folders() for its lifetime and puts the previous one back. Tests only.
class ScopedKnownFolders {
 public:
  explicit ScopedKnownFolders(const KnownFolders& folders);
  ~ScopedKnownFolders();
  ScopedKnownFolders(const ScopedKnownFolders&) = delete;
  ScopedKnownFolders& operator=(const ScopedKnownFolders&) = delete;

 private:
  const KnownFolders* previous_;
};

}  // namespace hub::os
