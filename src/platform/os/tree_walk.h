// The no-follow walk of a folder tree: every entry below a root once, depth first, each folder's
// entries sorted by the bytes of their names, with the entry's own kind (a link is reported as a link
// and never entered) and its own error. Folders are opened relative to their parent's descriptor with
// O_NOFOLLOW, and files are opened the same way, so nothing above an entry can be swapped for a link
// while the walk runs. The root's status and every listing go through the file seam (os::file_ops()), so
// that tests can fail a listing or a single entry by path.
// What to make of each entry (a refusal, a record, a copy) is the caller's: the walk itself never stops
// on an entry's error, it reports it on the entry and goes on.
// Memory: per level the walk keeps the folder's name, the rest of its sorted listing and its position in
// it; an entry's relative path and full path are built when it is handed out, so what a walk holds grows
// with the entries' count and the names' length, not with the depth times the depth. A walk given its
// most entries (TreeWalkOptions::max_entries) reads no listing past what is left of them, plus one.
// Descriptors: a walk holds at most `max_open_folders` folders open (its own option, at least 2): the
// root, the deepest level, and for each power of two 2^j the deepest level whose depth is a multiple of
// 2^j, then as many of the levels nearest the deepest one as fit. A closed level is reopened when the
// walk comes back to it, from the nearest open folder above, name by name with O_NOFOLLOW|O_DIRECTORY,
// and must be the very folder it listed (same device and inode); otherwise its remaining entries report
// the error. Coming back up a tree of depth d so reopens each level about log2(d) / 2 times. Beyond its
// folders a walk holds one more descriptor while it lists a folder, and whatever its caller opens: callers
// that run several walks at once give each its share of their own budget.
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

// The most folders one walk keeps open by default, the root's included.
inline constexpr std::size_t max_open_folders = 64;

// One entry of the walk.
struct TreeEntry {
  std::filesystem::path path;    // the root joined with `relative`; empty when the walk builds no paths
  std::string name;              // its own name; for the root, the root path's last name
  std::string relative;          // the names from the root down to it, joined by "/"; "" for the root
  std::size_t depth = 0;         // 0 for the root, 1 for its entries, ...
  FileStatus status;             // the entry's own kind and size (lstat); defaults when `error` is set
  std::error_code error;         // its metadata could not be read: kind and size are unknown
  std::error_code folder_error;  // a folder that could not be opened or listed: its contents are left out
  // A folder whose listing would have taken the walk past its most entries: its contents are left out,
  // and `folder_error` is EOVERFLOW.
  bool too_many_entries = false;
};

struct TreeWalkOptions {
  // The most folders the walk keeps open at once, the root's included; fewer than 2 count as 2.
  std::size_t max_open_folders = os::max_open_folders;
  // Whether each entry's `path` is built. A full path costs its whole length, parsed into components,
  // at every entry: a walk that needs only names (the fingerprint) leaves it out. Without paths the
  // folders below the root reach the file seam's listing under their names alone.
  bool full_paths = true;
  // The most entries the walk may take, the root included. It takes a folder's entries when it lists the
  // folder, and gives back those of a folder whose children are skipped; each listing reads at most what
  // is left, plus one to see that there is more. A folder with more is reported with `too_many_entries`,
  // so that memory and time stay bounded by this count, whatever a folder's width.
  std::size_t max_entries = every_entry;
};

class TreeWalk {
 public:
  // A walk of the tree at `root` (a folder, a file or anything else: the root is always the first entry).
  explicit TreeWalk(std::filesystem::path root, TreeWalkOptions options = {});
  // A walk of the folder `root` already open, known by its path(): it is listed and its entries reached
  // through that folder (opened anew as its own "." and held from then on), never through its name.
  explicit TreeWalk(const File& root, TreeWalkOptions options = {});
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
  // How many times the walk has opened a folder so far: the root and each listed folder once, and
  // every step of every reopen.
  std::size_t opened_folders() const { return opened_folders_; }

 private:
  // One folder being walked: only its name, the rest of its sorted listing and the position in it, and
  // its descriptor while it is among the open ones.
  struct Level {
    File folder;              // closed while the walk is elsewhere and short of descriptors
    std::string name;         // its name in the level above, by which it is reopened
    bool identified = false;  // `identity` was taken (when it was first closed)
    FileIdentity identity;    // checked when it is reopened
    std::error_code lost;     // it could not be reopened as itself: its remaining entries carry this
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
    std::size_t relative_end = 0;  // the length of its own relative path, a prefix of its entries'
  };

  // Opens and lists the folder of `current_` (in the level `parent`, or the root by its path).
  void descend(std::optional<std::size_t> parent);
  // While more than the most folders are open, closes one that is neither the root nor the deepest
  // open level, sparing the checkpoints of the deepest level (see the header) as long as it can.
  void make_room();
  void close_level(std::size_t index);
  // Opens the deepest level again, with the closed levels between it and the nearest open one above.
  void reopen();
  void pop_level();

  std::filesystem::path root_;
  // The root as it was handed over open (its "."), until the walk starts listing it: the walk never
  // opens the root by its path then.
  std::optional<File> held_root_;
  TreeWalkOptions options_;
  bool started_ = false;
  std::vector<Level> levels_;
  // The indices of the open levels, ascending; the root's first.
  std::vector<std::size_t> open_;
  std::size_t opened_folders_ = 0;
  // The entries taken so far (see TreeWalkOptions::max_entries).
  std::size_t taken_ = 0;
  // The level holding the folder of the entry last returned; none for the root.
  std::optional<std::size_t> parent_level_;
  // Whether next() pushed a level for the entry last returned (a folder that opened).
  bool pushed_ = false;
  // Its `relative` is also the walk's running text: every level's relative path is a prefix of it.
  TreeEntry current_;
};

}  // namespace hub::os
