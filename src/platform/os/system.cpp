#include "platform/os/system.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hub::os {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

void exit_immediately(int code) { ::_exit(code); }

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::error_code create_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return {errno, std::system_category()};
  return {};
}

void set_file_creation_mask(std::uint32_t mask) { ::umask(static_cast<mode_t>(mask & 0777)); }

}  // namespace hub::os
