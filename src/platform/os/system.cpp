/*
 * Thin wrappers over POSIX calls that keep no state of their own. Failures come back as values: an
 * error code taken from errno straight after the failed call, or a plain false or 0 where the
 * return type carries no error. The mask, the environment and the open-file limit belong to the
 * whole process, so changing them affects every thread.
 */
#include "platform/os/system.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>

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

std::error_code set_environment_variable(const std::string& name, const std::string& value) {
  // setenv stops at the first NUL: a value that holds one would be cut short without a word.
  if (value.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  // The final 1 replaces a value that is already set.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  if (limit.rlim_cur == limit.rlim_max) return {};
  // Moving the soft limit up to the hard one needs no privilege: 1024 under a hard limit of 4096
  // becomes 4096.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  return {};
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // RLIM_INFINITY is a marker, not a count; 0 above means the limit could not be read.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
}

IoResult<std::size_t> open_descriptor_count() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return {0, {errno, std::system_category()}};
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    // With descriptors 0, 1 and 2 open, the listing adds 3: four names count, and the result is 3.
    if (name != "." && name != "..") ++count;
  }
  ::closedir(folder);
  // The listing's own descriptor was among them.
  return {count > 0 ? count - 1 : 0, {}};
}

}  // namespace hub::os
