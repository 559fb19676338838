#include "platform/os/tree_walk.h"

#include <utility>

#include "platform/os/file_io.h"

namespace hub::os {

TreeWalk::TreeWalk(std::filesystem::path root) : root_(std::move(root)) {}

void TreeWalk::descend(const File* parent) {
  auto folder = parent != nullptr ? open_folder_at(*parent, current_.name) : open_folder(root_);
  if (!folder.ok()) {
    current_.folder_error = folder.error;
    return;
  }
  auto listing = file_ops().list_folder(folder.value);
  if (!listing.ok() || listing.value.stopped) {
    current_.folder_error = listing.ok() ? listing.value.stopped : listing.error;
    return;
  }
  levels_.push_back(
      Level{std::move(folder.value), std::move(listing.value.entries), 0, current_.relative, current_.depth});
  pushed_ = true;
}

const TreeEntry* TreeWalk::next() {
  pushed_ = false;
  if (!started_) {
    started_ = true;
    current_ = TreeEntry{};
    current_.path = root_;
    current_.name = root_.filename().string();
    auto status = file_ops().status(root_);
    if (status.ok()) {
      current_.status = status.value;
    } else {
      current_.error = status.error;
    }
    parent_level_.reset();
    if (current_.status.kind == FileKind::directory && !current_.error) descend(nullptr);
    return &current_;
  }
  while (!levels_.empty() && levels_.back().next == levels_.back().entries.size()) levels_.pop_back();
  if (levels_.empty()) return nullptr;
  const std::size_t index = levels_.size() - 1;
  Level& level = levels_.back();
  FolderEntry& entry = level.entries[level.next++];
  current_ = TreeEntry{};
  current_.path = level.folder.path() / entry.name;
  current_.name = std::move(entry.name);
  current_.depth = level.depth + 1;
  current_.status = entry.status;
  current_.error = entry.error;
  current_.relative = level.relative.empty() ? current_.name : level.relative + "/" + current_.name;
  parent_level_ = index;
  // descend() may grow levels_, so nothing of `level` is used after this call.
  if (current_.status.kind == FileKind::directory && !current_.error) descend(&levels_[index].folder);
  return &current_;
}

void TreeWalk::skip_children() {
  if (!pushed_) return;
  levels_.pop_back();
  pushed_ = false;
}

IoResult<File> TreeWalk::open_file() const {
  if (!parent_level_) return open_for_reading(root_, Links::refuse);
  return open_for_reading_at(levels_[*parent_level_].folder, current_.name);
}

}  // namespace hub::os
