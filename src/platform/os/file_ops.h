// The file-operation seam: the few file-system calls through which the Hub changes its own files and
// moves bundles, behind one narrow interface so that tests can fail any step (CI runs as root, so
// permission bits cannot). The real implementation is plain POSIX; `file_ops()` is the process-wide
// instance that code calls, and tests swap it with a ScopedFileOps guard.
// Any thread may call the real implementation. Swapping the instance is for tests only, while no
// other thread is using it. Nothing here follows a symbolic link where that could redirect a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os/unique_fd.h"

namespace hub::os {

// An open file descriptor with the path it was opened at. Closed on destruction when still open;
// that close's error is lost, so callers that care call FileOps::close.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  bool is_open() const { return fd_.is_open(); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership of the descriptor (now closed by the caller); -1 when none was open.
  int release() { return fd_.release(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A value or the operating-system error that prevented it.
template <class T>
struct IoResult {
  T value{};
  std::error_code error;

  bool ok() const { return !error; }
};

enum class FileKind { regular, directory, symlink, other };

// What lstat tells: the entry itself, never the target of a link.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uintmax_t size = 0;
  std::uint32_t permissions = 0;  // the mode's permission and set-id bits (07777)
  std::uint32_t owner = 0;        // the owning user's id
};

// One entry of a folder listing. Its status is the entry's own (a link is a link); when that metadata
// could not be read, `error` says why and `status` is left at its defaults.
struct FolderEntry {
  std::string name;
  FileStatus status;
  std::error_code error;
};

// A folder listing, its entries sorted by the bytes of their names. `stopped` is the error of the read
// that ended the listing midway (the entries read before it are kept); empty when it ran to its end.
// `too_many`: the folder held more entries than the listing was allowed to take, so it stopped reading
// there and `entries` is empty.
struct Listing {
  std::vector<FolderEntry> entries;
  std::error_code stopped;
  bool too_many = false;
};

// No cap on a listing's entries.
inline constexpr std::size_t every_entry = std::numeric_limits<std::size_t>::max();

// Which entries a listing keeps, asked with each name as it is read (the name lives only for the call):
// the others are read past, neither held, counted nor looked at, so that what a listing holds grows
// with the entries its caller wants, not with the folder's width. Empty: every entry.
using KeepEntry = std::function<bool(std::string_view name)>;

// The steps of the seam, as the fault injector names them.
enum class FileOp {
  create_exclusive,
  write_all,
  sync,
  close,
  rename,
  rename_noreplace,
  remove,
  create_directories,
  sync_directory,
  read_file,
  status,
  create_directory,
  list_folder,
  read_regular_file,
  copy_range,
  // A rename that swaps two entries (renameat2 with RENAME_EXCHANGE).
  rename_exchange,
  // The same step as list_folder: the seam has one folder listing, whichever name a fault table uses.
  list_directory = list_folder,
};

// How rename_at treats an entry at the target: never replaced (RENAME_NOREPLACE), or swapped with the
// source in one step (RENAME_EXCHANGE; both must exist).
enum class RenameMode { no_replace, exchange };

// The step's name as written in test output, e.g. "rename_noreplace".
std::string_view file_op_name(FileOp op);

// True when the error says that the entry or a folder of its path does not exist.
bool is_not_found(const std::error_code& error);

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates a new file for writing (mode 0666 less the umask). Fails when anything, a link
  // included, already exists at `path` (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC).
  virtual IoResult<File> create_exclusive(const std::filesystem::path& path) = 0;
  // Writes all of `bytes`, resuming after short writes and interruptions.
  virtual std::error_code write_all(File& file, std::string_view bytes) = 0;
  // Flushes the file's data and metadata to the disk (fsync).
  virtual std::error_code sync(File& file) = 0;
  // Closes the descriptor and reports the close's own error; the descriptor is gone either way.
  virtual std::error_code close(File& file) = 0;
  // Renames `from` to `to`, replacing an entry at `to` (rename(2)).
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to` only when nothing exists at `to` (renameat2 with RENAME_NOREPLACE). A file
  // system that does not support the flag gives that error; there is no fallback to a plain rename.
  virtual std::error_code rename_noreplace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) = 0;
  // Removes a file, a link (not its target) or an empty folder.
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // Creates the folder and any missing ancestors; an existing folder is success.
  virtual std::error_code create_directories(const std::filesystem::path& path) = 0;
  // Flushes a folder's entries to the disk, so that renames and creations in it survive a crash.
  virtual std::error_code sync_directory(const std::filesystem::path& path) = 0;
  // The whole content of a file.
  virtual IoResult<std::string> read_file(const std::filesystem::path& path) = 0;
  // The kind and size of the entry at `path` without following a link (lstat).
  virtual IoResult<FileStatus> status(const std::filesystem::path& path) = 0;
  // Creates one folder (mode 0777 less the umask); fails when anything already exists there or a
  // parent is missing (mkdir(2)).
  virtual std::error_code create_directory(const std::filesystem::path& path) = 0;
  // The content of a regular file of at most `max_bytes`, following links. Anything that is not a
  // regular file before and after the open (a FIFO, a device, a folder) fails with EINVAL without a
  // blocking read; a larger file fails with EFBIG.
  virtual IoResult<std::string> read_regular_file(const std::filesystem::path& path,
                                                  std::uintmax_t max_bytes) = 0;
  // Copies up to `max_bytes` from `from`'s offset to `to`'s offset inside the kernel (copy_file_range),
  // advancing both offsets: the bytes copied, 0 at the end of `from`. Where the file systems cannot copy
  // this way the error is one of EXDEV, ENOSYS, EOPNOTSUPP and EINVAL (see copy_contents).
  virtual IoResult<std::size_t> copy_range(File& from, File& to, std::size_t max_bytes) = 0;
  // The entries of the open folder `folder` ("." and ".." left out), sorted by the bytes of their names,
  // each with its own status read relative to the folder without following a link. A listing that cannot
  // start is the error; one that fails midway keeps the entries read before it and says why in
  // `stopped`. An entry whose status fails (it vanished meanwhile, say) keeps its error and the listing
  // goes on. Only the entries that `keep` accepts are taken. At most `most_entries` of them: as soon as
  // the folder shows one more, the listing stops reading and answers `too_many` with no entries, having
  // read the status of none, so that what it holds is bounded by the cap, not by the folder's width.
  virtual IoResult<Listing> list_folder(const File& folder, std::size_t most_entries,
                                        const KeepEntry& keep) = 0;
  // Every entry of the folder, up to the cap.
  IoResult<Listing> list_folder(const File& folder, std::size_t most_entries) {
    return list_folder(folder, most_entries, KeepEntry());
  }
  // Every entry of the folder (list_folder with no cap).
  IoResult<Listing> list_folder(const File& folder) { return list_folder(folder, every_entry); }

  // The same steps relative to an open folder: `name` is one entry of `folder` (no "/"), reached through
  // the descriptor, so that nothing done to the names above the folder after it was opened can redirect
  // them. The steps keep their names above (a fault on FileOp::remove also meets remove_at); a test sees
  // the path as the folder's path joined with `name`.
  // The entry's own kind and size (fstatat, AT_SYMLINK_NOFOLLOW).
  virtual IoResult<FileStatus> status_at(const File& folder, const std::string& name) = 0;
  // Creates one folder (mkdirat, mode 0777 less the umask); fails when anything exists there.
  virtual std::error_code create_directory_at(const File& folder, const std::string& name) = 0;
  // Creates a new file for writing (openat, O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0666 less the umask).
  virtual IoResult<File> create_exclusive_at(const File& folder, const std::string& name) = 0;
  // Renames `from` in `from_folder` to `to` in `to_folder` (renameat2 with the mode's flag; the step is
  // rename_noreplace or rename_exchange). No fallback where the file system refuses the flag.
  virtual std::error_code rename_at(const File& from_folder, const std::string& from, const File& to_folder,
                                    const std::string& to, RenameMode mode) = 0;
  // Removes a file or a link (not its target), or, with `kind` directory, an empty folder (unlinkat).
  virtual std::error_code remove_at(const File& folder, const std::string& name, FileKind kind) = 0;
};

// Copies the rest of `from`, from its offset to its end, into `to` at its offset, through the current
// instance: with copy_range while it copies, then through a 1 MiB buffer and write_all for whatever it
// left (all of a file on a file system without in-kernel copies, the rest when copy_range reported the
// end before the size that `from` had when the copy began, or before copying anything). The first failure is
// returned; what was written stays, for the caller to remove.
std::error_code copy_contents(File& from, File& to);

// The real implementation on this machine's file system.
FileOps& real_file_ops();

// The instance that the Hub's code calls: the real one unless a test installed another.
FileOps& file_ops();

// Installs `replacement` as the current instance for the guard's lifetime, then restores the one
// before it. Guards nest; destroy them in reverse order. Tests only.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& replacement);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace hub::os
