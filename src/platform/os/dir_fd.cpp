#include "platform/os/dir_fd.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

namespace hub::os {
namespace {

// Links followed on one walk before it gives ELOOP, as the kernel's own limit.
constexpr int max_link_hops = 40;
constexpr std::uint32_t group_or_other_write = 022;
constexpr std::uint32_t sticky_bit = 01000;

class PathRuleCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "path rules"; }
  std::string message(int value) const override {
    switch (static_cast<PathRule>(value)) {
      case PathRule::foreign_owner:
        return "Installer paths owned by another user are not allowed";
      case PathRule::open_to_others:
        return "Installer paths that other users may change are not allowed";
    }
    return "Installer path refused";
  }
};

const PathRuleCategory path_rule_category;

std::error_code last_error() { return {errno, std::system_category()}; }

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

// A folder that only root may change: a link in it was made by root.
bool holds_trusted_links(const FileStatus& folder) {
  return folder.owner == 0 && (folder.permissions & group_or_other_write) == 0;
}

// Where the link `name` of `folder` leads, as written.
IoResult<std::string> read_link_at(const File& folder, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t got = ::readlinkat(folder.fd(), name.c_str(), target.data(), target.size());
    if (got < 0) return {{}, last_error()};
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return {std::move(target), {}};
    }
    target.resize(target.size() * 2);
  }
}

// Where a walk from "/" stands: its deepest open folder and what that folder is, and when it ended early
// the status of the entry that is no folder (`stopped`) or the absence of a name (`absent`).
struct RootWalk {
  File folder;
  FileStatus folder_status;
  std::optional<FileStatus> stopped;
  bool absent = false;
};

// Opens `name` of `parent` as a folder, never through a link, and judges it by `rules`.
std::error_code enter_judged(RootWalk& walk, const std::string& name, const PathRules& rules) {
  auto next = name == "/" ? open_folder("/") : open_folder_at(walk.folder, name);
  if (!next.ok()) return open_failure(walk.folder, name, next.error);
  auto info = status_of(next.value);
  if (!info.ok()) return info.error;
  if (auto refused = folder_rule_error(info.value, rules)) return refused;
  walk.folder = std::move(next.value);
  walk.folder_status = info.value;
  return {};
}

// Walks `path` from "/" under `rules`, name by name, until its end, an absent name or an entry that is
// no folder. A link's target takes the link's place in the names still to walk.
IoResult<RootWalk> walk_from_root(const std::filesystem::path& path, const PathRules& rules) {
  if (!path.is_absolute()) return {{}, std::make_error_code(std::errc::invalid_argument)};
  std::deque<std::string> names;
  for (auto part = ++path.begin(); part != path.end(); ++part) {
    const std::string& name = part->native();
    if (!name.empty()) names.push_back(name);  // empty: a trailing "/"
  }
  FileOps& ops = file_ops();
  RootWalk walk;
  if (auto error = enter_judged(walk, "/", rules)) return {{}, error};
  int hops = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    // ".." is the parent of the folder where the walk stands, as the kernel takes it, and is judged too.
    if (name == ".") continue;
    if (name != "..") {
      auto status = ops.status_at(walk.folder, name);
      if (!status.ok()) {
        if (!is_not_found(status.error)) return {{}, status.error};
        if (rules.missing != MissingFolders::create) {
          walk.absent = true;
          return {std::move(walk), {}};
        }
        const std::error_code made = ops.create_directory_at(walk.folder, name);
        if (made && made != std::errc::file_exists) return {{}, made};
      } else if (status.value.kind == FileKind::symlink) {
        if (!rules.trusted_links || !holds_trusted_links(walk.folder_status) || ++hops > max_link_hops)
          return {{}, std::make_error_code(std::errc::too_many_symbolic_link_levels)};
        auto target = read_link_at(walk.folder, name);
        if (!target.ok()) return {{}, target.error};
        if (target.value.empty()) return {{}, std::make_error_code(std::errc::no_such_file_or_directory)};
        const std::filesystem::path leads_to(target.value);
        std::vector<std::string> parts;
        for (const auto& part : leads_to.relative_path()) {
          if (!part.empty()) parts.push_back(part.native());
        }
        names.insert(names.begin(), parts.begin(), parts.end());
        if (leads_to.is_absolute()) {
          if (auto error = enter_judged(walk, "/", rules)) return {{}, error};
        }
        continue;
      } else if (status.value.kind != FileKind::directory) {
        walk.stopped = status.value;
        return {std::move(walk), {}};
      }
    }
    if (auto error = enter_judged(walk, name, rules)) return {{}, error};
  }
  return {std::move(walk), {}};
}

}  // namespace

std::uint32_t invoking_user() {
  if (const char* named = ::getenv("PKEXEC_UID")) {
    const std::string_view text(named);
    std::uint32_t user = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), user);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && error == std::errc() && end == text.data() + text.size() && user != UINT32_MAX) return user;
  }
  return static_cast<std::uint32_t>(::getuid());
}

PathRules installer_path_rules(MissingFolders missing) {
  return PathRules{.missing = missing, .trusted_links = true, .owner = invoking_user()};
}

PathRules source_path_rules() {
  PathRules rules = installer_path_rules();
  rules.closed_to_others = false;
  return rules;
}

std::error_code path_rule_error(PathRule rule) { return {static_cast<int>(rule), path_rule_category}; }

bool owned_by_root_or(const FileStatus& status, std::uint32_t user) {
  return status.owner == 0 || status.owner == user;
}

std::error_code folder_rule_error(const FileStatus& folder, const PathRules& rules) {
  if (!rules.owner) return {};
  if (!owned_by_root_or(folder, *rules.owner)) return path_rule_error(PathRule::foreign_owner);
  if (rules.closed_to_others && (folder.permissions & group_or_other_write) != 0 &&
      (folder.permissions & sticky_bit) == 0)
    return path_rule_error(PathRule::open_to_others);
  return {};
}

IoResult<File> open_folder_from_root(const std::filesystem::path& path, const PathRules& rules) {
  auto walked = walk_from_root(path, rules);
  if (!walked.ok()) return {File(), walked.error};
  if (walked.value.absent) return {File(), std::make_error_code(std::errc::no_such_file_or_directory)};
  if (walked.value.stopped) return {File(), std::make_error_code(std::errc::not_a_directory)};
  return {File(walked.value.folder.release(), path), {}};
}

IoResult<std::optional<FileStatus>> status_from_root(const std::filesystem::path& path,
                                                     const PathRules& rules) {
  PathRules looking = rules;
  looking.missing = MissingFolders::fail;
  auto walked = walk_from_root(path, looking);
  if (!walked.ok()) return {std::nullopt, walked.error};
  if (walked.value.absent) return {std::nullopt, {}};
  if (walked.value.stopped) return {walked.value.stopped, {}};
  return {walked.value.folder_status, {}};
}

std::error_code remove_tree_at(const File& folder, const std::string& name,
                               const std::function<void()>& removed, Owners owners) {
  FileOps& ops = file_ops();
  const auto heard = [&removed] {
    if (removed) removed();
  };
  const std::uint32_t user = invoking_user();
  const auto may_delete = [owners, user](const FileStatus& status) {
    return owners == Owners::anyone || owned_by_root_or(status, user);
  };
  const std::error_code foreign = path_rule_error(PathRule::foreign_owner);
  auto top = ops.status_at(folder, name);
  if (!top.ok()) return is_absent(top.error) ? std::error_code() : top.error;
  if (!may_delete(top.value)) return foreign;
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
    // What was opened must still be a folder of root or the invoking user, whatever its name held
    // when it was listed.
    auto info = status_of(opened.value);
    if (!info.ok()) return {File(), info.error};
    if (!may_delete(info.value)) return {File(), foreign};
    auto identity = identity_of(opened.value);
    if (!identity.ok()) return {File(), identity.error};
    auto listing = ops.list_folder(opened.value);
    if (!listing.ok()) return {File(), listing.error};
    Level level{child, identity.value, {}};
    // Nothing of a folder is deleted while it holds an entry of another user.
    for (const FolderEntry& entry : listing.value.entries) {
      if (!entry.error && !may_delete(entry.status)) return {File(), foreign};
    }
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
