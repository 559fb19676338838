// A file seam that hands every step to another instance (the real one unless given): the base of test
// hooks that change one or two steps and leave the rest as they are. A step added to the seam is
// forwarded here once, for every hook. Test code only; any thread, as the instance it forwards to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os/file_ops.h"

namespace hub::test {

class ForwardingFileOps : public os::FileOps {
 public:
  explicit ForwardingFileOps(os::FileOps& target = os::real_file_ops()) : target_(target) {}

  os::IoResult<os::File> create_exclusive(const std::filesystem::path& path) override {
    return target_.create_exclusive(path);
  }
  std::error_code write_all(os::File& file, std::string_view bytes) override {
    return target_.write_all(file, bytes);
  }
  std::error_code sync(os::File& file) override { return target_.sync(file); }
  std::error_code close(os::File& file) override { return target_.close(file); }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.rename(from, to);
  }
  std::error_code rename_noreplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) override {
    return target_.rename_noreplace(from, to);
  }
  std::error_code remove(const std::filesystem::path& path) override { return target_.remove(path); }
  std::error_code create_directories(const std::filesystem::path& path) override {
    return target_.create_directories(path);
  }
  std::error_code sync_directory(const std::filesystem::path& path) override {
    return target_.sync_directory(path);
  }
  os::IoResult<std::string> read_file(const std::filesystem::path& path) override {
    return target_.read_file(path);
  }
  os::IoResult<os::FileStatus> status(const std::filesystem::path& path) override {
    return target_.status(path);
  }
  std::error_code create_directory(const std::filesystem::path& path) override {
    return target_.create_directory(path);
  }
  os::IoResult<std::string> read_regular_file(const std::filesystem::path& path,
                                              std::uintmax_t max_bytes) override {
    return target_.read_regular_file(path, max_bytes);
  }
  os::IoResult<std::size_t> copy_range(os::File& from, os::File& to, std::size_t max_bytes) override {
    return target_.copy_range(from, to, max_bytes);
  }
  using os::FileOps::list_folder;
  os::IoResult<os::Listing> list_folder(const os::File& folder, std::size_t most_entries,
                                        const os::KeepEntry& keep) override {
    return target_.list_folder(folder, most_entries, keep);
  }
  os::IoResult<os::FileStatus> status_at(const os::File& folder, const std::string& name) override {
    return target_.status_at(folder, name);
  }
  std::error_code create_directory_at(const os::File& folder, const std::string& name) override {
    return target_.create_directory_at(folder, name);
  }
  os::IoResult<os::File> create_exclusive_at(const os::File& folder, const std::string& name) override {
    return target_.create_exclusive_at(folder, name);
  }
  std::error_code rename_at(const os::File& from_folder, const std::string& from, const os::File& to_folder,
                            const std::string& to, os::RenameMode mode) override {
    return target_.rename_at(from_folder, from, to_folder, to, mode);
  }
  std::error_code remove_at(const os::File& folder, const std::string& name, os::FileKind kind) override {
    return target_.remove_at(folder, name, kind);
  }

 private:
  os::FileOps& target_;
};

}  // namespace hub::test
