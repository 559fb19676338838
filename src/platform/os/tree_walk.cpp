#include "platform/os/tree_walk.h"

#include <utility>

namespace hub::os {

TreeWalk::TreeWalk(std::filesystem::path root) : root_(std::move(root)) {}

void TreeWalk::descend(std::optional<std::size_t> parent) {
  auto folder = parent ? open_folder_at(levels_[*parent].folder, current_.name) : open_folder(root_);
  if (!folder.ok()) {
    current_.folder_error = folder.error;
    return;
  }
  auto listing = file_ops().list_folder(folder.value);
  if (!listing.ok() || listing.value.stopped) {
    current_.folder_error = listing.ok() ? listing.value.stopped : listing.error;
    return;
  }
  std::filesystem::path path = folder.value.path();
  levels_.push_back(Level{.folder = std::move(folder.value),
                          .path = std::move(path),
                          .name = current_.name,
                          .entries = std::move(listing.value.entries),
                          .relative = current_.relative,
                          .depth = current_.depth});
  ++open_folders_;
  pushed_ = true;
  if (parent) make_room(*parent);
}

void TreeWalk::make_room(std::size_t below) {
  if (open_folders_ <= max_open_folders) return;
  for (std::size_t i = 1; i < below; ++i) {
    Level& level = levels_[i];
    if (!level.folder.is_open()) continue;
    auto identity = identity_of(level.folder);
    if (identity.ok()) {
      level.identity = identity.value;
    } else {
      level.lost = identity.error;
    }
    level.folder = File();
    --open_folders_;
    return;
  }
}

void TreeWalk::reopen(std::size_t index) {
  std::size_t open = index;
  while (open > 0 && !levels_[open - 1].folder.is_open()) --open;
  // levels_[0], the root, is never closed, so levels_[open - 1] is open here.
  for (std::size_t i = open; i <= index; ++i) {
    Level& level = levels_[i];
    if (level.lost) break;
    auto folder = open_folder_at(levels_[i - 1].folder, level.name);
    if (!folder.ok()) {
      level.lost = folder.error;
      break;
    }
    auto identity = identity_of(folder.value);
    if (!identity.ok()) {
      level.lost = identity.error;
      break;
    }
    // Another folder put in its place since it was listed: the rest of its listing is not in it.
    if (!(identity.value == level.identity)) {
      level.lost = std::make_error_code(std::errc::no_such_file_or_directory);
      break;
    }
    level.folder = std::move(folder.value);
    ++open_folders_;
    make_room(i - 1);
  }
  // A level above it that could not be reopened takes the level with it.
  if (!levels_[index].folder.is_open() && !levels_[index].lost) {
    for (std::size_t i = open; i < index; ++i) {
      if (levels_[i].lost) levels_[index].lost = levels_[i].lost;
    }
  }
}

void TreeWalk::pop_level() {
  if (levels_.back().folder.is_open()) --open_folders_;
  levels_.pop_back();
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
    if (current_.status.kind == FileKind::directory && !current_.error) descend(std::nullopt);
    return &current_;
  }
  while (!levels_.empty() && levels_.back().next == levels_.back().entries.size()) pop_level();
  if (levels_.empty()) return nullptr;
  const std::size_t index = levels_.size() - 1;
  if (!levels_[index].folder.is_open() && !levels_[index].lost) reopen(index);
  Level& level = levels_[index];
  FolderEntry& entry = level.entries[level.next++];
  current_ = TreeEntry{};
  current_.path = level.path / entry.name;
  current_.name = std::move(entry.name);
  current_.depth = level.depth + 1;
  current_.status = entry.status;
  current_.error = level.lost ? level.lost : entry.error;
  if (level.lost) current_.status = FileStatus{};
  current_.relative = level.relative.empty() ? current_.name : level.relative + "/" + current_.name;
  parent_level_ = index;
  // descend() may grow levels_, so nothing of `level` is used after this call.
  if (current_.status.kind == FileKind::directory && !current_.error) descend(index);
  return &current_;
}

void TreeWalk::skip_children() {
  if (!pushed_) return;
  pop_level();
  pushed_ = false;
}

IoResult<File> TreeWalk::open_file() const {
  if (!parent_level_) return open_for_reading(root_, Links::refuse);
  const Level& level = levels_[*parent_level_];
  if (!level.folder.is_open())
    return {File(), level.lost ? level.lost : std::make_error_code(std::errc::bad_file_descriptor)};
  return open_for_reading_at(level.folder, current_.name);
}

}  // namespace hub::os
