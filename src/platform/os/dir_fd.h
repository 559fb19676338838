// Working inside a folder through its descriptor: opening an absolute folder name by name from "/"
// under the rules of an elevated install (no link but one that only root could have made, no folder of
// another user, none that others may change), deleting a tree below an open folder, and reaching the
// folders of a tree known by their parents and names. Once a folder is open, nothing done to the names
// above it can send these steps elsewhere: every step names one entry of an open folder (the file seam's
// *_at steps).
// Threads: any; a FolderOpener belongs to one thread, a FolderTree may be read by several once filled.
// Nothing here follows a link its rules do not allow, walks a path twice, or keeps more descriptors open
// than it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The user on whose behalf this process acts: the one pkexec names in PKEXEC_UID (a plain decimal
// number) when it is set, else the process's own real user. A PKEXEC_UID that is no such number counts
// as unset.
std::uint32_t invoking_user();

// What a walk from "/" holds every name of its way to.
struct PathRules {
  MissingFolders missing = MissingFolders::fail;
  // A link is followed only when the folder holding it is owned by root and writable by neither its
  // group nor others (a distribution's /home -> /var/home); any other link is ELOOP. False: every link
  // is ELOOP.
  bool trusted_links = false;
  // When set, every folder of the way, "/" and the last one included, must be owned by root or this
  // user (else PathRule::foreign_owner).
  std::optional<std::uint32_t> owner;
  // With `owner`: no folder of the way may be writable by its group or others unless it has the sticky
  // bit (else PathRule::open_to_others).
  bool closed_to_others = true;
};

// The rules of the way to the machine-wide folder: trusted links only, and only folders of root or of the
// invoking user that no one else may change.
PathRules installer_path_rules(MissingFolders missing = MissingFolders::fail);
// The rules of the way to a folder root only reads (a plan's source): trusted links only, and only
// folders of root or of the invoking user.
PathRules source_path_rules();

// Why a walk from "/" refused a folder under its rules; these errors' message is the refusal.
enum class PathRule {
  foreign_owner = 1,  // owned by neither root nor the invoking user
  open_to_others,     // writable by its group or others, without the sticky bit
};
std::error_code path_rule_error(PathRule rule);

// Whether root or `user` owns the entry.
bool owned_by_root_or(const FileStatus& status, std::uint32_t user);

// How the folder of `status` breaks `rules`' owner rule (its PathRule error), or nothing.
std::error_code folder_rule_error(const FileStatus& folder, const PathRules& rules);

// Opens the absolute folder `path` one name at a time from "/", each relative to the one above it with
// O_NOFOLLOW|O_DIRECTORY, never resolving a name before it is judged: a link on the way is followed only
// as `rules` allow (its target, relative to the folder holding it, walked the same way; more than 40 links
// give ELOOP), otherwise ELOOP; a folder that breaks the rules gives its PathRule error; an entry that is
// no folder ENOTDIR. A ".." is the parent of the folder reached so far, as the kernel takes it, judged
// like any other. Missing folders are made on request, each then opened and judged like any other. The
// opened folder's path() is `path` as written.
IoResult<File> open_folder_from_root(const std::filesystem::path& path, const PathRules& rules = {});

// Walks `path` from "/" under `rules` as far as it exists, as open_folder_from_root does (the same
// errors, nothing made): the status of the path itself, or of the first entry of the way that is no
// folder; none when a name of the way does not exist.
IoResult<std::optional<FileStatus>> status_from_root(const std::filesystem::path& path,
                                                     const PathRules& rules = {});

// Deletes the entry `name` of `folder` with everything in it: a file or a link is removed (never
// followed); a folder is opened from its parent's descriptor (O_NOFOLLOW|O_DIRECTORY), listed once, its
// files removed, its folders deleted the same way, then removed itself. It climbs back through ".." of
// the folder it just emptied, checked to be the very folder it came from (device and inode), so it keeps
// two descriptors open at most and its memory grows with the entries, not the depth. Nothing there is
// success; entries that vanish meanwhile are passed over. With Owners::root_or_invoking_user, an entry
// owned by neither root nor the invoking user is never deleted, nor anything in it or in the folder that
// holds it: the deletion ends there with PathRule::foreign_owner. `removed` (when set) hears of every
// entry deleted. The first error ends it; what it throws reaches the caller.
enum class Owners {
  root_or_invoking_user,  // what the Hub and the helper delete
  anyone,                 // a tree this process made for itself, whoever it handed entries to since
};
std::error_code remove_tree_at(const File& folder, const std::string& name,
                               const std::function<void()>& removed = {},
                               Owners owners = Owners::root_or_invoking_user);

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
