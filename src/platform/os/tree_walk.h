// The no-follow walk of a folder tree: every entry below a root once, depth first, each folder's
// entries sorted by the bytes of their names, with the entry's own kind (a link is reported as a link
// and never entered) and its own error. Folders are opened relative to their parent's descriptor with
// O_NOFOLLOW, and files are opened the same way, so nothing above an entry can be swapped for a link
// while the walk runs. The root's status and every listing go through the file seam (os::file_ops()), so
// that tests can fail a listing or a single entry by path.
// What to make of each entry (a refusal, a record, a copy) is the caller's: the walk itself never stops
// on an entry's error, it reports it on the entry and goes on.
// A walk holds at most max_open_folders folders open at any depth: the deepest levels it is in and the
// root. A level closed to stay within that is reopened when the walk comes back to it, from the nearest
// open folder above, name by name with O_NOFOLLOW|O_DIRECTORY, and must be the very folder it listed
// (same device and inode); otherwise its remaining entries report the error. So a scan that walks several
// trees at once stays far below the common limit of 1,024 open files, whatever the depth.
// Threads: a walk belongs to one thread; several walks may run at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"

namespace hub::os {

// The most folders one walk keeps open, the root's included.
inline constexpr std::size_t max_open_folders = 64;

// One entry of the walk.
struct TreeEntry {
  std::filesystem::path path;    // the root joined with `relative`
  std::string name;              // its own name; for the root, the root path's last name
  std::string relative;          // the names from the root down to it, joined by "/"; "" for the root
  std::size_t depth = 0;         // 0 for the root, 1 for its entries, ...
  FileStatus status;             // the entry's own kind and size (lstat); defaults when `error` is set
  std::error_code error;         // its metadata could not be read: kind and size are unknown
  std::error_code folder_error;  // a folder that could not be opened or listed: its contents are left out
};

class TreeWalk {
 public:
  // A walk of the tree at `root` (a folder, a file or anything else: the root is always the first entry).
  explicit TreeWalk(std::filesystem::path root);
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // The next entry in depth-first pre-order: a folder comes right before its contents. A folder is
  // opened and listed when it is returned, so its `folder_error` is known at once. None at the end.
  // The pointer stays valid until the next call.
  const TreeEntry* next();
  // Leaves out the contents of the folder that next() returned last; nothing when it was no folder.
  void skip_children();
  // Opens the entry that next() returned last for reading (os::open_for_reading_at): relative to its
  // folder's descriptor and never through a link (ELOOP); the root by its path, refusing a link.
  IoResult<File> open_file() const;

 private:
  // One folder being walked: only its sorted listing and the position in it, and its descriptor while
  // it is among the open ones.
  struct Level {
    File folder;                 // closed while the walk is deeper down and short of descriptors
    std::filesystem::path path;  // where it was listed
    std::string name;            // its name in the level above, by which it is reopened
    FileIdentity identity;       // taken when it is closed, checked when it is reopened
    std::error_code lost;        // it could not be reopened as itself: its remaining entries carry this
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    std::string relative;
    std::size_t depth = 0;
  };

  // Opens and lists the folder of `current_` (in the level `parent`, or the root by its path).
  void descend(std::optional<std::size_t> parent);
  // Once more than max_open_folders are open, closes the open level nearest the root (the root itself
  // stays open) among those above the level `below`.
  void make_room(std::size_t below);
  // Opens the level `index` again, and the closed levels between it and the nearest open one above.
  void reopen(std::size_t index);
  void pop_level();

  std::filesystem::path root_;
  bool started_ = false;
  std::vector<Level> levels_;
  std::size_t open_folders_ = 0;
  // The level holding the folder of the entry last returned; none for the root.
  std::optional<std::size_t> parent_level_;
  // Whether next() pushed a level for the entry last returned (a folder that opened).
  bool pushed_ = false;
  TreeEntry current_;
};

}  // namespace hub::os
