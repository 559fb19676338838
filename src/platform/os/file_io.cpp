/*
 * Opens files and folders as close-on-exec descriptors and reads their metadata, identity and
 * bytes from those descriptors rather than from a path. Each open goes through one helper that
 * pairs the descriptor with its path or turns errno into the error. Opens relative to a folder
 * refuse a link at the name, while opens by path let the caller choose.
 */
#include "platform/os/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/stat_status.h"

namespace hub::os {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int link_flag(Links links) { return links == Links::refuse ? O_NOFOLLOW : 0; }

IoResult<File> opened(int fd, std::filesystem::path path) {
  if (fd < 0) return {File(), last_error()};
  return {File(fd, std::move(path)), {}};
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int reading_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

FileStatus detail::status_from(const struct stat& info) {
  FileStatus status;
  // A FIFO, socket or device matches no branch and keeps the kind that a fresh FileStatus has.
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::symlink;
  }
  status.size = static_cast<std::uintmax_t>(info.st_size);
  // The mask drops the file type and keeps the set-ID and sticky bits: mode 0100644 becomes 0644.
  status.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  return status;
}

IoResult<File> open_folder(const std::filesystem::path& path, Links links) {
  return opened(::open(path.c_str(), folder_flags | link_flag(links)), path);
}

// O_NOFOLLOW guards just the last part of a name, so `name` has to be a single entry without a
// slash.
IoResult<File> open_folder_at(const File& parent, const std::string& name) {
  return opened(::openat(parent.fd(), name.c_str(), folder_flags | O_NOFOLLOW), parent.path() / name);
}

IoResult<Listing> list_folder_at_path(const std::filesystem::path& path, const KeepEntry& keep) {
  auto folder = open_folder(path, Links::follow);
  if (!folder.ok()) return {{}, folder.error};
  return file_ops().list_folder(folder.value, every_entry, keep);
}

IoResult<File> open_for_reading(const std::filesystem::path& path, Links links) {
  return opened(::open(path.c_str(), reading_flags | link_flag(links)), path);
}

IoResult<File> open_for_reading_at(const File& parent, const std::string& name) {
  return opened(::openat(parent.fd(), name.c_str(), reading_flags | O_NOFOLLOW), parent.path() / name);
}

// An absolute `relative` would make the kernel ignore `folder`.
bool exists_following_links_at(const File& folder, const std::string& relative) {
  struct stat info {};
  return ::fstatat(folder.fd(), relative.c_str(), &info, 0) == 0;
}

IoResult<FileStatus> status_of(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return {{}, last_error()};
  return {detail::status_from(info), {}};
}

// Compare identities while the first file is still open: once a file is gone, its inode number may
// be given to another.
IoResult<FileIdentity> identity_of(const File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return {{}, last_error()};
  return {FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}, {}};
}

// A count below `size` does not mean the end, so callers read on until they get 0.
IoResult<std::size_t> read_some(File& file, char* into, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(file.fd(), into, size);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno != EINTR) return {0, last_error()};
  }
}

std::error_code set_permissions(File& file, std::uint32_t permissions) {
  if (::fchmod(file.fd(), static_cast<mode_t>(permissions & 07777)) != 0) return last_error();
  return {};
}

}  // namespace hub::os
