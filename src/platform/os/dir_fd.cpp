#include "platform/os/dir_fd.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace hub::os {
namespace {

bool is_absent(const std::error_code& error) {
  return is_not_found(error) || error == std::errc::not_a_directory;
}

// Why `name` of `folder` did not open as a folder: a link is ELOOP whatever the open said (O_DIRECTORY
// answers ENOTDIR for a link), anything else keeps the open's error.
std::error_code open_failure(const File& folder, const std::string& name, const std::error_code& error) {
  auto status = file_ops().status_at(folder, name);
  if (status.ok() && status.value.kind == FileKind::symlink)
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return error;
}

}  // namespace

IoResult<File> open_folder_from_root(const std::filesystem::path& path, MissingFolders missing) {
  if (!path.is_absolute()) return {File(), std::make_error_code(std::errc::invalid_argument)};
  auto current = open_folder("/");
  if (!current.ok()) return current;
  for (auto part = ++path.begin(); part != path.end(); ++part) {
    const std::string name = part->native();
    if (name.empty()) continue;  // a trailing "/"
    if (name == "." || name == "..") return {File(), std::make_error_code(std::errc::invalid_argument)};
    auto next = open_folder_at(current.value, name);
    if (!next.ok() && is_not_found(next.error) && missing == MissingFolders::create) {
      const std::error_code made = file_ops().create_directory_at(current.value, name);
      if (made && made != std::errc::file_exists) return {File(), made};
      next = open_folder_at(current.value, name);
    }
    if (!next.ok()) return {File(), open_failure(current.value, name, next.error)};
    current = std::move(next);
  }
  return {File(current.value.release(), path), {}};
}

std::error_code remove_tree_at(const File& folder, const std::string& name,
                               const std::function<void()>& removed) {
  FileOps& ops = file_ops();
  const auto heard = [&removed] {
    if (removed) removed();
  };
  auto top = ops.status_at(folder, name);
  if (!top.ok()) return is_absent(top.error) ? std::error_code() : top.error;
  if (top.value.kind != FileKind::directory) {
    const std::error_code error = ops.remove_at(folder, name, top.value.kind);
    if (error) return is_absent(error) ? std::error_code() : error;
    heard();
    return {};
  }

  // One folder on the way down: its name in the folder above, what it is, and its folders still to delete.
  struct Level {
    std::string name;
    FileIdentity identity;
    std::vector<std::string> folders;
  };
  std::vector<Level> levels;

  // Opens `child` of `parent`, removes its files and notes its folders: the open folder.
  const auto enter = [&](const File& parent, const std::string& child) -> IoResult<File> {
    auto opened = open_folder_at(parent, child);
    if (!opened.ok()) return {File(), open_failure(parent, child, opened.error)};
    auto identity = identity_of(opened.value);
    if (!identity.ok()) return {File(), identity.error};
    auto listing = ops.list_folder(opened.value);
    if (!listing.ok()) return {File(), listing.error};
    Level level{child, identity.value, {}};
    for (const FolderEntry& entry : listing.value.entries) {
      if (entry.error) {
        if (is_absent(entry.error)) continue;
        return {File(), entry.error};
      }
      if (entry.status.kind == FileKind::directory) {
        level.folders.push_back(entry.name);
        continue;
      }
      if (const std::error_code error = ops.remove_at(opened.value, entry.name, entry.status.kind)) {
        if (is_absent(error)) continue;
        return {File(), error};
      }
      heard();
    }
    if (listing.value.stopped) return {File(), listing.value.stopped};
    levels.push_back(std::move(level));
    return opened;
  };

  auto entered = enter(folder, name);
  if (!entered.ok()) return entered.error;
  File current = std::move(entered.value);  // the open folder of levels.back()
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      const std::string child = std::move(level.folders.back());
      level.folders.pop_back();
      entered = enter(current, child);
      if (!entered.ok()) return entered.error;
      current = std::move(entered.value);  // closes the folder above: ".." leads back to it
      continue;
    }
    const std::string emptied = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) {
      current = File();
      const std::error_code error = ops.remove_at(folder, emptied, FileKind::directory);
      if (error && !is_absent(error)) return error;
      heard();
      return {};
    }
    // Back up through the emptied folder's own "..": it must be the folder it was entered from, or
    // the tree was moved meanwhile and nothing more is deleted.
    auto up = open_folder_at(current, "..");
    if (!up.ok()) return up.error;
    auto identity = identity_of(up.value);
    if (!identity.ok()) return identity.error;
    if (!(identity.value == levels.back().identity))
      return std::make_error_code(std::errc::no_such_file_or_directory);
    current = File(up.value.release(), current.path().parent_path());
    const std::error_code error = ops.remove_at(current, emptied, FileKind::directory);
    if (error && !is_absent(error)) return error;
    heard();
  }
  return {};
}

std::filesystem::path descriptor_path(const File& folder) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(folder.fd());
}

FolderTree::FolderTree() : parents_{0}, names_{std::string()} {}

std::size_t FolderTree::add(std::size_t parent, std::string name) {
  parents_.push_back(parent);
  names_.push_back(std::move(name));
  return parents_.size() - 1;
}

FolderOpener::FolderOpener(const FolderTree& tree, const File& root, std::size_t max_open)
    : tree_(tree), root_(root), max_open_(std::max<std::size_t>(max_open, 2)) {
  slots_.reserve(max_open_);
}

FolderOpener::Slot* FolderOpener::find(std::size_t index) {
  for (Slot& slot : slots_) {
    if (slot.index == index) {
      slot.used = ++clock_;
      return &slot;
    }
  }
  return nullptr;
}

const File& FolderOpener::store(std::size_t index, File folder) {
  if (slots_.size() < max_open_) {
    slots_.push_back(Slot{index, std::move(folder), ++clock_});
    return slots_.back().folder;
  }
  // The least recently used: never the folder just used to open this one, which was touched last.
  Slot& oldest = *std::min_element(slots_.begin(), slots_.end(),
                                   [](const Slot& a, const Slot& b) { return a.used < b.used; });
  oldest = Slot{index, std::move(folder), ++clock_};
  return oldest.folder;
}

void FolderOpener::keep(std::size_t index, File folder) {
  if (index == 0) return;
  if (Slot* slot = find(index)) {
    slot->folder = std::move(folder);
    return;
  }
  (void)store(index, std::move(folder));
}

IoResult<const File*> FolderOpener::open(std::size_t index) {
  if (index == 0) return {&root_, {}};
  if (Slot* slot = find(index)) return {&slot->folder, {}};
  // The folders from the nearest open one down to `index`, opened in that order.
  std::vector<std::size_t> chain{index};
  const File* base = &root_;
  for (std::size_t above = tree_.parent(index); above != 0; above = tree_.parent(above)) {
    if (Slot* slot = find(above)) {
      base = &slot->folder;
      break;
    }
    chain.push_back(above);
  }
  for (auto next = chain.rbegin(); next != chain.rend(); ++next) {
    auto opened = open_folder_at(*base, tree_.name(*next));
    if (!opened.ok()) return {nullptr, opened.error};
    base = &store(*next, std::move(opened.value));
  }
  return {base, {}};
}

}  // namespace hub::os
