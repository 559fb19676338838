// The running executable: its resolved path and the check for the installed copy's `uninstall`
// script beside it (the Linux stand-in for the setup installer's uninstaller). Tests place the
// executable path with ScopedRunningExecutable; the file check goes through os::file_ops(). Any thread.
#pragma once

#include <filesystem>

#include "platform/base/result.h"

namespace hub::os {

// The name of the uninstall script that `cmake --install` puts beside the executable.
inline constexpr std::string_view uninstall_file_name = "uninstall";

// The running executable with every link resolved (/proc/self/exe), or the one a test placed.
// Fails with the system's error text.
Result<std::filesystem::path> running_executable();

// Whether a regular file named `uninstall` lies in the folder of `executable` (a folder or a link of
// that name does not count; an executable path without a folder has none).
bool has_uninstall_file(const std::filesystem::path& executable);

// Makes running_executable() answer `path` for the guard's lifetime. Tests only; guards nest.
class ScopedRunningExecutable {
 public:
  explicit ScopedRunningExecutable(std::filesystem::path path);
  ~ScopedRunningExecutable();
  ScopedRunningExecutable(const ScopedRunningExecutable&) = delete;
  ScopedRunningExecutable& operator=(const ScopedRunningExecutable&) = delete;

 private:
  const std::filesystem::path* previous_;
  std::filesystem::path path_;
};

}  // namespace hub::os
