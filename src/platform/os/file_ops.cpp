/*
 * Carries out file and folder operations through direct Linux calls behind a replaceable
 * interface, and hands system failures back as error codes. Callers reach it through one accessor,
 * which yields the installed replacement or else the single real instance. Operations that take an
 * open folder resolve names against its descriptor, so renaming that folder meanwhile does not
 * redirect them. Copying a file's contents is built on top: it asks the interface for in-kernel
 * pieces first and goes on with reads and writes where those stop, both relying on the
 * descriptors' own positions.
 */
#include "platform/os/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/os/stat_status.h"

namespace hub::os {
namespace {

// Call it straight after the failed call, since any later library call may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// One in-kernel copy asks for at most this much, so a huge file still advances in steps.
constexpr std::size_t kernel_piece_bytes = 64u << 20;
constexpr std::size_t memory_piece_bytes = 1u << 20;

// The errors with which copy_file_range says that these files cannot be copied in the kernel.
bool is_no_kernel_copy(const std::error_code& error) {
  // An error outside this list, such as a full disk, ends copy_contents at once instead of sending
  // it on to plain reads and writes.
  return error == std::errc::cross_device_link || error == std::errc::function_not_supported ||
         error == std::errc::operation_not_supported || error == std::errc::invalid_argument;
}
using detail::status_from;

class RealFileOps final : public FileOps {
 public:
  IoResult<File> create_exclusive(const std::filesystem::path& path) override {
    // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link. The umask
    // trims the mode: 0666 under umask 022 gives 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return {File(), last_error()};
    return {File(fd, path), {}};
  }

  // A write may take fewer bytes than offered: if 4 of 10 go out, the loop offers the remaining 6.
  // After an error the bytes already written stay in the file, and their number is not reported.
  std::error_code write_all(File& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(file.fd(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  std::error_code sync(File& file) override {
    if (::fsync(file.fd()) != 0) return last_error();
    return {};
  }

  // The descriptor leaves `file` before it is closed, so `file` must not be used afterwards, even
  // when the close reports an error.
  std::error_code close(File& file) override { return UniqueFd(file.release()).close(); }

  // Replaces an existing target file in one step. Both paths must lie on the same file system,
  // else it fails with EXDEV.
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code rename_noreplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) override {
    // The kernel checks for the target and renames in one step, so a target that appears at the
    // last moment gives EEXIST and is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    return {};
  }

  // Removes a link itself rather than its target, and a folder only when it is empty.
  std::error_code remove(const std::filesystem::path& path) override {
    if (::remove(path.c_str()) != 0) return last_error();
    return {};
  }

  // A folder that already exists is no error here, unlike in create_directory, where EEXIST tells
  // the caller that it did not make the folder.
  std::error_code create_directories(const std::filesystem::path& path) override {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return error;
  }

  // Syncing a file does not by itself make its name durable; syncing the folder does that for
  // entries created, renamed or removed in it.
  std::error_code sync_directory(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    File folder(fd, path);
    if (::fsync(folder.fd()) != 0) return last_error();
    return close(folder);
  }

  IoResult<std::string> read_file(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, last_error()};
    File file(fd, path);
    std::string content;
    struct stat info {};
    // The size only saves reallocations. The loop reads to the end whatever it says, so a /proc
    // file that reports size 0 is still read whole.
    if (::fstat(file.fd(), &info) == 0 && info.st_size > 0)
      content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {{}, last_error()};
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    return {std::move(content), {}};
  }

  IoResult<FileStatus> status(const std::filesystem::path& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {{}, last_error()};
    return {status_from(info), {}};
  }

  // Works in three passes: collect the accepted names, sort them by bytes, then look up each one's
  // metadata. The order is therefore the same on every file system, and names that `keep` turns
  // down cost no metadata call.
  IoResult<Listing> list_folder(const File& folder, std::size_t most_entries,
                                const KeepEntry& keep) override {
    // The stream gets a descriptor of its own, so that the caller's stays open for the *at calls.
    UniqueFd descriptor(::dup(folder.fd()));
    if (!descriptor) return {{}, last_error()};
    DIR* stream = ::fdopendir(descriptor.get());
    if (stream == nullptr) return {{}, last_error()};
    descriptor.release();  // the stream owns it now
    // The copy shares the folder's read position: a folder listed before would list nothing again.
    ::rewinddir(stream);
    Listing listing;
    std::vector<FolderEntry>& entries = listing.entries;
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call. After an error the names read so far are kept and
      // `stopped` says why the list is short.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) listing.stopped = last_error();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (keep && !keep(name)) continue;
      // Tested before the entry is added, so a folder with exactly `most_entries` accepted names
      // is complete: with a limit of 2, the third accepted name empties the list.
      if (entries.size() == most_entries) {
        // One more than it may take: what it read is of no use to the caller, and nothing more is read.
        entries = {};
        listing.too_many = true;
        break;
      }
      entries.push_back(FolderEntry{std::string(name), {}, {}});
    }
    ::closedir(stream);
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (FolderEntry& entry : entries) {
      struct stat info {};
      // An entry that vanished since it was read stays in the list with its own error, and the
      // others are unaffected. A link is described as itself.
      if (::fstatat(folder.fd(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.error = last_error();
      } else {
        entry.status = status_from(info);
      }
    }
    return {std::move(listing), {}};
  }

  std::error_code create_directory(const std::filesystem::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return {};
  }

  IoResult<std::string> read_regular_file(const std::filesystem::path& path,
                                          std::uintmax_t max_bytes) override {
    // The type is checked before the open because merely opening a device can have effects. The
    // limit is inclusive: with `max_bytes` 100, a file of 100 bytes is read and one of 101 fails.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return {{}, last_error()};
    if (!S_ISREG(before.st_mode)) return {{}, std::make_error_code(std::errc::invalid_argument)};
    if (static_cast<std::uintmax_t>(before.st_size) > max_bytes)
      return {{}, std::make_error_code(std::errc::file_too_large)};
    // O_NONBLOCK: should the name have become a FIFO since the stat, the open does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {{}, last_error()};
    File file(fd, path);
    struct stat after {};
    // Asks the open descriptor, because the name may have come to mean another file since the
    // first check.
    if (::fstat(file.fd(), &after) != 0) return {{}, last_error()};
    if (!S_ISREG(after.st_mode)) return {{}, std::make_error_code(std::errc::invalid_argument)};
    std::string content;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {{}, last_error()};
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
      // The file may have grown since the stat.
      if (content.size() > max_bytes) return {{}, std::make_error_code(std::errc::file_too_large)};
    }
    return {std::move(content), {}};
  }

  IoResult<FileStatus> status_at(const File& folder, const std::string& name) override {
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {{}, last_error()};
    return {status_from(info), {}};
  }

  std::error_code create_directory_at(const File& folder, const std::string& name) override {
    if (::mkdirat(folder.fd(), name.c_str(), 0777) != 0) return last_error();
    return {};
  }

  IoResult<File> create_exclusive_at(const File& folder, const std::string& name) override {
    const int fd =
        ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return {File(), last_error()};
    return {File(fd, folder.path() / name), {}};
  }

  std::error_code rename_at(const File& from_folder, const std::string& from, const File& to_folder,
                            const std::string& to, RenameMode mode) override {
    // Neither mode overwrites anything: an exchange needs both names to exist and swaps them,
    // while the other mode needs `to` to be absent.
    const unsigned flag = mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(from_folder.fd(), from.c_str(), to_folder.fd(), to.c_str(), flag) != 0)
      return last_error();
    return {};
  }

  std::error_code remove_at(const File& folder, const std::string& name, FileKind kind) override {
    // `kind` must match what is there, as unlinkat refuses a folder without AT_REMOVEDIR and a
    // file with it. A folder must also be empty.
    const int flags = kind == FileKind::directory ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder.fd(), name.c_str(), flags) != 0) return last_error();
    return {};
  }

  IoResult<std::size_t> copy_range(File& from, File& to, std::size_t max_bytes) override {
    for (;;) {
      // Null offsets make the kernel use and advance both descriptors' positions, so each call
      // goes on where the last one ended. The count may be less than asked, and 0 means that
      // nothing more was copied.
      const ssize_t copied = ::copy_file_range(from.fd(), nullptr, to.fd(), nullptr, max_bytes, 0);
      if (copied >= 0) return {static_cast<std::size_t>(copied), {}};
      if (errno != EINTR) return {0, last_error()};
    }
  }
};

// Null stands for the real file operations.
std::atomic<FileOps*> current_instance{nullptr};

}  // namespace

// Copies from the current position of `from` to its end, writing at the position of `to`. It
// neither rewinds, truncates nor syncs, and after an error `to` may hold part of the contents.
std::error_code copy_contents(File& from, File& to) {
  FileOps& ops = file_ops();
  struct stat info {};
  if (::fstat(from.fd(), &info) != 0) return last_error();
  // Fails on a pipe or socket, so `from` has to be seekable.
  const off_t start = ::lseek(from.fd(), 0, SEEK_CUR);
  if (start < 0) return last_error();
  // With size 100 and position 40, 60 bytes are expected; a position at or past the end gives 0
  // rather than a wrapped unsigned number.
  const std::uint64_t expected = info.st_size > start ? static_cast<std::uint64_t>(info.st_size - start) : 0;

  std::uint64_t copied = 0;
  for (;;) {
    auto piece = ops.copy_range(from, to, kernel_piece_bytes);
    if (!piece.ok()) {
      // Leaving the loop is right even after some pieces were copied, since both positions have
      // moved along and the reads below continue from there.
      if (is_no_kernel_copy(piece.error)) break;
      return piece.error;
    }
    if (piece.value == 0) {
      // NOTE: a file system may report the end without copying anything (a /proc file has size 0 yet
      // content) or before the size seen at the start; reads then tell whether anything is left.
      if (copied > 0 && copied >= expected) return {};
      break;
    }
    copied += piece.value;
  }

  std::vector<char> buffer(memory_piece_bytes);
  for (;;) {
    const ssize_t got = ::read(from.fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return {};
    // Writes go through the interface, so a replacement sees them too; the reads are direct system
    // calls.
    if (auto error = ops.write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return error;
  }
}

std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::create_exclusive:
      return "create_exclusive";
    case FileOp::write_all:
      return "write_all";
    case FileOp::sync:
      return "sync";
    case FileOp::close:
      return "close";
    case FileOp::rename:
      return "rename";
    case FileOp::rename_noreplace:
      return "rename_noreplace";
    case FileOp::remove:
      return "remove";
    case FileOp::create_directories:
      return "create_directories";
    case FileOp::sync_directory:
      return "sync_directory";
    case FileOp::read_file:
      return "read_file";
    case FileOp::status:
      return "status";
    case FileOp::create_directory:
      return "create_directory";
    case FileOp::read_regular_file:
      return "read_regular_file";
    case FileOp::copy_range:
      return "copy_range";
    case FileOp::list_folder:
      return "list_folder";
    case FileOp::rename_exchange:
      return "rename_exchange";
  }
  // Reached only by a value that matches no case above.
  return "unknown";
}

bool is_not_found(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

FileOps& real_file_ops() {
  // Built on the first call, which the language makes safe between threads. The object has no data
  // members, so all threads can share it.
  static RealFileOps instance;
  return instance;
}

FileOps& file_ops() {
  // Pairs with the release in the guard, so a thread that sees the pointer also sees the
  // replacement fully built.
  FileOps* replacement = current_instance.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : real_file_ops();
}

ScopedFileOps::ScopedFileOps(FileOps& replacement)
    : previous_(current_instance.exchange(&replacement, std::memory_order_acq_rel)) {}

// Guards must end in reverse order of their making, and a replacement must outlive its guard and
// any call still using it.
ScopedFileOps::~ScopedFileOps() { current_instance.store(previous_, std::memory_order_release); }

}  // namespace hub::os
