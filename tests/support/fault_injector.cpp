#include "support/fault_injector.h"

#include <fnmatch.h>

#include <algorithm>

namespace hub::test {
namespace {

bool matches(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

FaultInjector::FaultInjector(os::FileOps& real) : real_(real) {}

void FaultInjector::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(fault), 0});
}

void FaultInjector::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FileCall> FaultInjector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FaultInjector::count(os::FileOp op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const FileCall& call) { return call.op == op; }));
}

std::optional<std::error_code> FaultInjector::decide(os::FileOp op, const std::filesystem::path& path,
                                                     const std::filesystem::path& to, Fault* shape) {
  std::function<void()> before;
  std::optional<std::error_code> failure;
  {
    std::lock_guard lock(mutex_);
    const bool is_rename =
        op == os::FileOp::rename || op == os::FileOp::rename_noreplace || op == os::FileOp::rename_exchange;
    for (Rule& rule : rules_) {
      const Fault& fault = rule.fault;
      if (fault.op && *fault.op != op) continue;
      if (!matches(fault.path, path.string())) continue;
      if (is_rename && !matches(fault.to, to.string())) continue;
      ++rule.matches;
      if (fault.nth != 0 && rule.matches != fault.nth) continue;
      before = fault.before;
      if (fault.error != 0) failure = std::error_code(fault.error, std::system_category());
      if (shape != nullptr) {
        shape->end_of_file = fault.end_of_file;
        shape->at_most = fault.at_most;
        shape->stop_after = fault.stop_after;
      }
      break;
    }
    calls_.push_back(FileCall{op, path.string(), to.string(), failure.has_value()});
  }
  if (before) before();
  return failure;
}

os::IoResult<os::File> FaultInjector::create_exclusive(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::create_exclusive, path)) return {os::File(), *failure};
  return real_.create_exclusive(path);
}

std::error_code FaultInjector::write_all(os::File& file, std::string_view bytes) {
  if (auto failure = decide(os::FileOp::write_all, file.path())) return *failure;
  return real_.write_all(file, bytes);
}

std::error_code FaultInjector::sync(os::File& file) {
  if (auto failure = decide(os::FileOp::sync, file.path())) return *failure;
  return real_.sync(file);
}

std::error_code FaultInjector::close(os::File& file) {
  if (auto failure = decide(os::FileOp::close, file.path())) {
    // The descriptor is released all the same, as a real failed close does.
    (void)real_.close(file);
    return *failure;
  }
  return real_.close(file);
}

std::error_code FaultInjector::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto failure = decide(os::FileOp::rename, from, to)) return *failure;
  return real_.rename(from, to);
}

std::error_code FaultInjector::rename_noreplace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (auto failure = decide(os::FileOp::rename_noreplace, from, to)) return *failure;
  return real_.rename_noreplace(from, to);
}

std::error_code FaultInjector::remove(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::remove, path)) return *failure;
  return real_.remove(path);
}

std::error_code FaultInjector::create_directories(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::create_directories, path)) return *failure;
  return real_.create_directories(path);
}

std::error_code FaultInjector::sync_directory(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::sync_directory, path)) return *failure;
  return real_.sync_directory(path);
}

os::IoResult<std::string> FaultInjector::read_file(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::read_file, path)) return {{}, *failure};
  return real_.read_file(path);
}

os::IoResult<os::FileStatus> FaultInjector::status(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::status, path)) return {{}, *failure};
  return real_.status(path);
}

std::error_code FaultInjector::create_directory(const std::filesystem::path& path) {
  if (auto failure = decide(os::FileOp::create_directory, path)) return *failure;
  return real_.create_directory(path);
}

os::IoResult<std::string> FaultInjector::read_regular_file(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes) {
  if (auto failure = decide(os::FileOp::read_regular_file, path)) return {{}, *failure};
  return real_.read_regular_file(path, max_bytes);
}

os::IoResult<std::size_t> FaultInjector::copy_range(os::File& from, os::File& to, std::size_t max_bytes) {
  Fault shape;
  if (auto failure = decide(os::FileOp::copy_range, to.path(), {}, &shape)) return {0, *failure};
  if (shape.end_of_file) return {0, {}};
  if (shape.at_most != 0) max_bytes = std::min(max_bytes, shape.at_most);
  return real_.copy_range(from, to, max_bytes);
}

os::IoResult<os::Listing> FaultInjector::list_folder(const os::File& folder, std::size_t most_entries,
                                                     const os::KeepEntry& keep) {
  Fault shape;
  auto failure = decide(os::FileOp::list_folder, folder.path(), {}, &shape);
  const std::optional<std::size_t> stop_after = shape.stop_after;
  if (failure && !stop_after) return {{}, *failure};
  auto listed = real_.list_folder(folder, most_entries, keep);
  if (!listed.ok() || listed.value.too_many) return listed;
  if (failure && listed.value.entries.size() > *stop_after) {
    listed.value.entries.resize(*stop_after);
    listed.value.stopped = *failure;
  }
  // Each entry's status is a status step of its own, so a fault on a path fails that entry alone,
  // whether the code asks for it directly or through a listing.
  for (os::FolderEntry& entry : listed.value.entries) {
    if (auto entry_failure = decide(os::FileOp::status, folder.path() / entry.name)) {
      entry.status = {};
      entry.error = *entry_failure;
    }
  }
  return listed;
}

os::IoResult<os::FileStatus> FaultInjector::status_at(const os::File& folder, const std::string& name) {
  if (auto failure = decide(os::FileOp::status, folder.path() / name)) return {{}, *failure};
  return real_.status_at(folder, name);
}

std::error_code FaultInjector::create_directory_at(const os::File& folder, const std::string& name) {
  if (auto failure = decide(os::FileOp::create_directory, folder.path() / name)) return *failure;
  return real_.create_directory_at(folder, name);
}

os::IoResult<os::File> FaultInjector::create_exclusive_at(const os::File& folder, const std::string& name) {
  if (auto failure = decide(os::FileOp::create_exclusive, folder.path() / name))
    return {os::File(), *failure};
  return real_.create_exclusive_at(folder, name);
}

std::error_code FaultInjector::rename_at(const os::File& from_folder, const std::string& from,
                                         const os::File& to_folder, const std::string& to,
                                         os::RenameMode mode) {
  const os::FileOp op =
      mode == os::RenameMode::exchange ? os::FileOp::rename_exchange : os::FileOp::rename_noreplace;
  if (auto failure = decide(op, from_folder.path() / from, to_folder.path() / to)) return *failure;
  return real_.rename_at(from_folder, from, to_folder, to, mode);
}

std::error_code FaultInjector::remove_at(const os::File& folder, const std::string& name, os::FileKind kind) {
  if (auto failure = decide(os::FileOp::remove, folder.path() / name)) return *failure;
  return real_.remove_at(folder, name, kind);
}

}  // namespace hub::test
