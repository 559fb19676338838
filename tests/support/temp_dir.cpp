#include "support/temp_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"

namespace hub::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hub-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

namespace {

// Deletes `path` with everything in it, bottom-up through descriptors: two open at most, whatever the
// depth and the limit of open files.
std::error_code remove_tree(const std::filesystem::path& path) {
  auto parent = os::open_folder(path.parent_path(), os::Links::follow);
  if (!parent.ok()) return parent.error;
  // Tests hand entries to other users (the prefix's owner, a stranger): the folder is the test's own.
  return os::remove_tree_at(parent.value, path.filename().string(), {}, os::Owners::anyone);
}

// Lets the owner write and enter every folder that can be reached, for trees that a test left with
// folders it may not change.
void make_folders_writable(const std::filesystem::path& path) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
}

}  // namespace

TempDir::~TempDir() {
  // The real file steps, whatever a test installed in their place.
  const os::ScopedFileOps real(os::real_file_ops());
  std::error_code error = remove_tree(path_);
  if (error) {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    make_folders_writable(path_);
    error = remove_tree(path_);
  }
  if (error) ADD_FAILURE() << "the test folder " << path_ << " could not be deleted: " << error.message();
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& bytes) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
  return target;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace hub::test
