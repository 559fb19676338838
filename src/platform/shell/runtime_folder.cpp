/*
 * Picks a per-user folder path, creates the folder when it is missing and accepts it only if it
 * proves private. The path choice touches no disk, and every failed check gives the same sentence.
 */
#include "platform/shell/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace hub::shell {

std::string private_folder_sentence(const std::filesystem::path& folder) {
  return "The folder " + folder.string() + " must be a folder of this user with mode 0700.";
}

std::filesystem::path runtime_folder_path(std::string_view identifier,
                                          std::optional<std::string_view> runtime_root, uid_t uid) {
  // An empty or relative root counts as unset. The fallback carries the user id, so identifier
  // "app" for user 1000 gives /tmp/app-1000.
  if (runtime_root && !runtime_root->empty() && runtime_root->front() == '/') {
    return std::filesystem::path(*runtime_root) / identifier;
  }
  return std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(uid));
}

Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder, uid_t owner) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(private_folder_sentence(folder));
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link to a good folder still fails the S_ISDIR
  // test.
  if (::lstat(folder.c_str(), &info) != 0) return fail(private_folder_sentence(folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & 077) != 0) {
    return fail(private_folder_sentence(folder));
  }
  return folder;
}

Result<std::filesystem::path> runtime_folder(std::string_view identifier) {
  const char* root = std::getenv("XDG_RUNTIME_DIR");
  const auto path = runtime_folder_path(
      identifier, root ? std::optional<std::string_view>(root) : std::nullopt, ::getuid());
  return ensure_private_folder(path, ::getuid());
}

}  // namespace hub::shell
