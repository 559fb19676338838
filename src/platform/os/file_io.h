// Reading files and folders through descriptors: the opens that refuse a link at the opened name, the
// opens relative to an open folder (so that nothing above it can be swapped for a link meanwhile), one
// read, the metadata of an open descriptor and its permission bits. Plain system calls, not part of the
// file seam (os::file_ops()), which owns the steps that change files.
// Threads: any; a File is used by one thread at a time.
// Nothing here follows a link where `Links::refuse` is asked for, and no open can hang on a FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/os/file_ops.h"

namespace hub::os {

enum class Links {
  follow,  // a link at the opened name is opened as its target
  refuse,  // a link at the opened name fails with ELOOP
};

// Opens the folder at `path` to list it or to open entries relative to it (ENOTDIR when it is none).
IoResult<File> open_folder(const std::filesystem::path& path, Links links = Links::refuse);
// Opens the folder `name` of the open folder `parent`, never through a link (ELOOP).
IoResult<File> open_folder_at(const File& parent, const std::string& name);

// Lists the folder at `path` through the seam's one listing (FileOps::list_folder). A link at `path`
// itself is followed, as a folder the user linked is still that folder; the entries' kinds are their
// own, never a link's target's. A folder that cannot be opened (ENOENT, ENOTDIR, ...) is the error.
// Only the entries that `keep` accepts are taken (FileOps::list_folder).
IoResult<Listing> list_folder_at_path(const std::filesystem::path& path, const KeepEntry& keep = {});

// Opens the file at `path` for reading. O_NONBLOCK: a FIFO put in place of a file cannot hang the open
// (nor, for a regular file, does it change anything); no controlling terminal is ever taken.
IoResult<File> open_for_reading(const std::filesystem::path& path, Links links = Links::refuse);
// Opens the entry `name` of the open folder `parent` for reading the same way, never through a link.
IoResult<File> open_for_reading_at(const File& parent, const std::string& name);

// Whether something exists at `relative` below the open folder `folder`, following links at every level
// (fstatat): a dangling link is false, and so is a path whose metadata cannot be read.
bool exists_following_links_at(const File& folder, const std::string& relative);

// The metadata of the open descriptor itself (fstat): a check made after the open cannot be raced.
IoResult<FileStatus> status_of(const File& file);

// What makes an open file the same file as one opened before: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
IoResult<FileIdentity> identity_of(const File& file);

// One read of at most `size` bytes into `into`, resumed after an interruption; 0 at the end.
IoResult<std::size_t> read_some(File& file, char* into, std::size_t size);

// Sets the permission bits of the open file (fchmod) to `permissions` & 07777.
std::error_code set_permissions(File& file, std::uint32_t permissions);

}  // namespace hub::os
