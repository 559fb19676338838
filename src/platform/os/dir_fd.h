// Working inside a folder through its descriptor: opening an absolute folder name by name from "/"
// without following a link, deleting a tree below an open folder, and reaching the folders of a tree
// known by their parents and names. Once a folder is open, nothing done to the names above it can send
// these steps elsewhere: every step names one entry of an open folder (the file seam's *_at steps).
// Threads: any; a FolderOpener belongs to one thread, a FolderTree may be read by several once filled.
// Nothing here follows a link, walks a path twice, or keeps more descriptors open than it says.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"

namespace hub::os {

enum class MissingFolders {
  fail,    // a missing folder fails with ENOENT
  create,  // a missing folder is created (create_directory_at) and opened
};

// Opens the absolute folder `path` one name at a time from "/", each relative to the one above it with
// O_NOFOLLOW|O_DIRECTORY: a link anywhere on the way fails with ELOOP, an entry that is no folder with
// ENOTDIR, a "." or ".." name with EINVAL. The opened folder's path() is `path`.
IoResult<File> open_folder_from_root(const std::filesystem::path& path,
                                     MissingFolders missing = MissingFolders::fail);

// Deletes the entry `name` of `folder` with everything in it: a file or a link is removed (never
// followed); a folder is opened from its parent's descriptor (O_NOFOLLOW|O_DIRECTORY), listed once, its
// files removed, its folders deleted the same way, then removed itself. It climbs back through ".." of
// the folder it just emptied, checked to be the very folder it came from (device and inode), so it keeps
// two descriptors open at most and its memory grows with the entries, not the depth. Nothing there is
// success; entries that vanish meanwhile are passed over. `removed` (when set) hears of every entry
// deleted. The first error ends it; what it throws reaches the caller.
std::error_code remove_tree_at(const File& folder, const std::string& name,
                               const std::function<void()>& removed = {});

// A path that leads to the open folder itself through the process's descriptor table
// ("/proc/self/fd/<n>"), for the readers that take a path: joined with names below the folder, it
// reaches what the descriptor reaches, whatever happens to the folder's names meanwhile.
std::filesystem::path descriptor_path(const File& folder);

// The folders of one tree, each as its parent's index and its own name (index 0 is the tree's root),
// in an order where a parent comes before its children.
class FolderTree {
 public:
  FolderTree();
  // Adds a folder `name` below the folder `parent`: its index.
  std::size_t add(std::size_t parent, std::string name);
  std::size_t size() const { return parents_.size(); }
  std::size_t parent(std::size_t index) const { return parents_[index]; }
  const std::string& name(std::size_t index) const { return names_[index]; }

 private:
  std::vector<std::size_t> parents_;
  std::vector<std::string> names_;
};

// Opens the folders of a FolderTree below an open root, each from its parent's descriptor and never
// through a link, keeping at most `max_open` of them open (the least recently used is closed first; a
// closed one is opened again from the nearest open folder above it).
class FolderOpener {
 public:
  FolderOpener(const FolderTree& tree, const File& root, std::size_t max_open = 16);
  FolderOpener(const FolderOpener&) = delete;
  FolderOpener& operator=(const FolderOpener&) = delete;

  // The open folder `index` (the root for 0); valid until the next call.
  IoResult<const File*> open(std::size_t index);
  // Keeps `folder`, just opened by the caller, as the folder `index`.
  void keep(std::size_t index, File folder);

 private:
  struct Slot {
    std::size_t index = 0;
    File folder;
    std::size_t used = 0;
  };
  Slot* find(std::size_t index);
  const File& store(std::size_t index, File folder);

  const FolderTree& tree_;
  const File& root_;
  std::size_t max_open_;
  std::vector<Slot> slots_;
  std::size_t clock_ = 0;
};

}  // namespace hub::os
