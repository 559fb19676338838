#include "platform/os/tree_walk.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace hub::os {
namespace {

// Whether `level` is a checkpoint of the deepest level `deepest`: `deepest` with its lowest bits cleared,
// for some count of bits. Coming back up from `deepest`, the nearest checkpoint above a level is then at
// most as far as the level's lowest set bit, and reopening from it passes the next checkpoints on its way.
bool is_checkpoint(std::size_t level, std::size_t deepest) {
  if (level == deepest) return true;
  const std::size_t below = (std::size_t{1} << std::bit_width(level ^ deepest)) - 1;
  return (level & below) == 0;
}

}  // namespace

TreeWalk::TreeWalk(std::filesystem::path root, TreeWalkOptions options)
    : root_(std::move(root)), options_(options) {
  options_.max_open_folders = std::max<std::size_t>(options_.max_open_folders, 2);
}

TreeWalk::TreeWalk(const File& root, TreeWalkOptions options) : TreeWalk(root.path(), options) {
  auto again = open_folder_at(root, ".");
  held_root_.emplace(again.ok() ? File(again.value.release(), root_) : File());
}

void TreeWalk::descend(std::optional<std::size_t> parent) {
  auto folder = parent       ? open_folder_at(levels_[*parent].folder, current_.name)
                : held_root_ ? IoResult<File>{std::move(*held_root_), {}}
                             : open_folder(root_);
  ++opened_folders_;
  if (!folder.ok()) {
    current_.folder_error = folder.error;
    return;
  }
  // The seam knows the folder by its full path when the walk builds them, else by its name; the level
  // keeps no path at all.
  std::filesystem::path known_as = !parent               ? root_
                                   : options_.full_paths ? current_.path
                                                         : std::filesystem::path(current_.name);
  File listed(folder.value.release(), std::move(known_as));
  auto listing =
      file_ops().list_folder(listed, options_.max_entries - std::min(taken_, options_.max_entries));
  if (listing.ok() && listing.value.too_many) {
    current_.too_many_entries = true;
    current_.folder_error = std::make_error_code(std::errc::value_too_large);
    return;
  }
  if (!listing.ok() || listing.value.stopped) {
    current_.folder_error = listing.ok() ? listing.value.stopped : listing.error;
    return;
  }
  taken_ += listing.value.entries.size();
  Level level;
  level.folder = parent ? File(listed.release(), {}) : std::move(listed);
  level.name = current_.name;
  level.entries = std::move(listing.value.entries);
  level.relative_end = current_.relative.size();
  levels_.push_back(std::move(level));
  open_.push_back(levels_.size() - 1);
  pushed_ = true;
  make_room();
}

void TreeWalk::close_level(std::size_t index) {
  Level& level = levels_[index];
  if (!level.identified && !level.lost) {
    auto identity = identity_of(level.folder);
    if (identity.ok()) {
      level.identity = identity.value;
      level.identified = true;
    } else {
      level.lost = identity.error;
    }
  }
  level.folder = File();
  open_.erase(std::find(open_.begin(), open_.end(), index));
}

void TreeWalk::make_room() {
  const std::size_t deepest = levels_.size() - 1;
  while (open_.size() > options_.max_open_folders) {
    // The root (first) and the deepest open level (last) stay. The shallowest level that is no
    // checkpoint goes first: those left open are the ones nearest the bottom, the next to come back to.
    const auto first = std::next(open_.begin());
    const auto last = std::prev(open_.end());
    auto victim = std::find_if(first, last, [&](std::size_t i) { return !is_checkpoint(i, deepest); });
    // Too few descriptors even for the checkpoints: the shallowest of them goes.
    if (victim == last) victim = first;
    close_level(*victim);
  }
}

void TreeWalk::reopen() {
  const std::size_t index = levels_.size() - 1;
  // The root is never closed, so an open level lies above.
  const std::size_t above = open_.back();
  for (std::size_t i = above + 1; i <= index; ++i) {
    Level& level = levels_[i];
    if (!level.lost) {
      auto folder = open_folder_at(levels_[i - 1].folder, level.name);
      ++opened_folders_;
      if (!folder.ok()) {
        level.lost = folder.error;
      } else if (auto identity = identity_of(folder.value); !identity.ok()) {
        level.lost = identity.error;
      } else if (!level.identified || !(identity.value == level.identity)) {
        // Another folder put in its place since it was listed: the rest of its listing is not in it.
        level.lost = std::make_error_code(std::errc::no_such_file_or_directory);
      } else {
        level.folder = File(folder.value.release(), {});
        open_.push_back(i);
        make_room();
        continue;
      }
    }
    // A level that could not be reopened takes the levels below it with it.
    for (std::size_t below = i + 1; below <= index; ++below) {
      if (!levels_[below].lost) levels_[below].lost = level.lost;
    }
    return;
  }
}

void TreeWalk::pop_level() {
  if (!open_.empty() && open_.back() == levels_.size() - 1) open_.pop_back();
  levels_.pop_back();
}

const TreeEntry* TreeWalk::next() {
  pushed_ = false;
  if (!started_) {
    started_ = true;
    current_ = TreeEntry{};
    current_.path = root_;
    current_.name = root_.filename().string();
    taken_ = 1;
    auto status = !held_root_ ? file_ops().status(root_)
                  : held_root_->is_open()
                      ? status_of(*held_root_)
                      : IoResult<FileStatus>{{}, std::make_error_code(std::errc::bad_file_descriptor)};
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
  if (!levels_[index].folder.is_open() && !levels_[index].lost) reopen();
  Level& level = levels_[index];
  FolderEntry& entry = level.entries[level.next++];
  current_.name = std::move(entry.name);
  current_.depth = index + 1;
  current_.status = level.lost ? FileStatus{} : entry.status;
  current_.error = level.lost ? level.lost : entry.error;
  current_.folder_error.clear();
  current_.too_many_entries = false;
  current_.relative.resize(level.relative_end);
  if (index > 0) current_.relative += '/';
  current_.relative += current_.name;
  current_.path = options_.full_paths ? root_ / current_.relative : std::filesystem::path();
  parent_level_ = index;
  // descend() may grow levels_, so nothing of `level` is used after this call.
  if (current_.status.kind == FileKind::directory && !current_.error) descend(index);
  return &current_;
}

void TreeWalk::skip_children() {
  if (!pushed_) return;
  taken_ -= levels_.back().entries.size();
  pop_level();
  pushed_ = false;
}

IoResult<File> TreeWalk::open_file() const {
  // A root handed over open is a folder, listed through that very descriptor: no file to open.
  if (!parent_level_)
    return held_root_ ? IoResult<File>{File(), std::make_error_code(std::errc::is_a_directory)}
                      : open_for_reading(root_, Links::refuse);
  const Level& level = levels_[*parent_level_];
  if (!level.folder.is_open())
    return {File(), level.lost ? level.lost : std::make_error_code(std::errc::bad_file_descriptor)};
  return open_for_reading_at(level.folder, current_.name);
}

}  // namespace hub::os
