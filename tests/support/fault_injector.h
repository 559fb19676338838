// A fake of the file-operation seam for tests: it records every call and fails the steps a test
// chooses (by step, by path pattern, on the Nth matching call) with a chosen errno, handing all other
// calls to the real implementation. Constructing one installs it as os::file_ops() until it is
// destroyed. Safe to call from several threads; configure it before the code under test runs.
#pragma once

#include <errno.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file_ops.h"

namespace hub::test {

// One call that reached the injector.
struct FileCall {
  os::FileOp op;
  std::string path;  // the file (for a rename: its source)
  std::string to;    // a rename's target; empty otherwise
  bool failed;       // true when the injector failed it
};

// Which calls to disturb and how. Patterns are shell globs (fnmatch, `*` also crosses `/`) matched
// against the whole path text. Build one fluently: Fault::on(FileOp::rename).at("*.tmp-*").with(EXDEV).
struct Fault {
  std::optional<os::FileOp> op;  // none: any step
  std::string path = "*";
  std::string to = "*";      // only for renames
  int nth = 0;               // fail only the Nth matching call (1-based); 0: every matching call
  int error = EIO;           // the errno to fail with; 0: do not fail, only run `before`
  bool end_of_file = false;  // copy_range only: copy nothing and report the end (a count of 0)
  std::size_t at_most = 0;   // copy_range only: when not 0, copy at most this many bytes in the call
  // list_folder only: let the listing open and end it with `error` after this many entries.
  std::optional<std::size_t> stop_after;
  // Runs (outside the injector's lock) just before the matched call, e.g. to let another save land
  // between two steps of a reader, or to throw and so stop the code under test at that step.
  std::function<void()> before;

  static Fault on(os::FileOp step) {
    Fault fault;
    fault.op = step;
    return fault;
  }
  static Fault any_step() { return Fault(); }
  Fault& at(std::string glob) {
    path = std::move(glob);
    return *this;
  }
  Fault& renamed_to(std::string glob) {
    to = std::move(glob);
    return *this;
  }
  Fault& on_call(int n) {
    nth = n;
    return *this;
  }
  Fault& with(int errno_value) {
    error = errno_value;
    return *this;
  }
  // A listing that opens and fails after `entries` entries (list_folder only; set with() after).
  Fault& after_entries(std::size_t entries) {
    stop_after = entries;
    return *this;
  }
  // Runs `action` before the matched call and lets the call through (unless with() is called after).
  Fault& running(std::function<void()> action) {
    before = std::move(action);
    error = 0;
    return *this;
  }
  // For copy_range: copies at most `bytes` in the call (a short copy), then lets the copy go on.
  Fault& copying_at_most(std::size_t bytes) {
    at_most = bytes;
    error = 0;
    return *this;
  }
  // For copy_range: reports the end of the source without copying, as some file systems do early.
  Fault& reporting_end() {
    end_of_file = true;
    error = 0;
    return *this;
  }
};

class FaultInjector final : public os::FileOps {
 public:
  explicit FaultInjector(os::FileOps& real = os::real_file_ops());

  // Adds a fault; the first fault that matches a call decides.
  void inject(Fault fault);
  // Removes all faults; the record of calls stays.
  void clear_faults();

  std::vector<FileCall> calls() const;
  // How many calls of `op` reached the injector (failed ones included).
  std::size_t count(os::FileOp op) const;

  os::IoResult<os::File> create_exclusive(const std::filesystem::path& path) override;
  std::error_code write_all(os::File& file, std::string_view bytes) override;
  std::error_code sync(os::File& file) override;
  std::error_code close(os::File& file) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code rename_noreplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) override;
  std::error_code remove(const std::filesystem::path& path) override;
  std::error_code create_directories(const std::filesystem::path& path) override;
  std::error_code sync_directory(const std::filesystem::path& path) override;
  os::IoResult<std::string> read_file(const std::filesystem::path& path) override;
  os::IoResult<os::FileStatus> status(const std::filesystem::path& path) override;
  std::error_code create_directory(const std::filesystem::path& path) override;
  os::IoResult<std::string> read_regular_file(const std::filesystem::path& path,
                                              std::uintmax_t max_bytes) override;
  // Recorded with the target file's path.
  os::IoResult<std::size_t> copy_range(os::File& from, os::File& to, std::size_t max_bytes) override;
  // A list_folder step for the folder, then a status step for each entry (a failed one sets the entry's
  // error, the listing goes on); none for a listing that had too many entries.
  using os::FileOps::list_folder;
  os::IoResult<os::Listing> list_folder(const os::File& folder, std::size_t most_entries,
                                        const os::KeepEntry& keep) override;
  // The steps relative to an open folder, recorded (and matched) under the steps of the same name with
  // the folder's path joined with the entry's name.
  os::IoResult<os::FileStatus> status_at(const os::File& folder, const std::string& name) override;
  std::error_code create_directory_at(const os::File& folder, const std::string& name) override;
  os::IoResult<os::File> create_exclusive_at(const os::File& folder, const std::string& name) override;
  std::error_code rename_at(const os::File& from_folder, const std::string& from, const os::File& to_folder,
                            const std::string& to, os::RenameMode mode) override;
  std::error_code remove_at(const os::File& folder, const std::string& name, os::FileKind kind) override;

 private:
  struct Rule {
    Fault fault;
    int matches = 0;
  };

  // Records the call and returns the error to fail it with, or none to pass it on; `shape`, when given,
  // receives the deciding fault (for copy_range's short copies and early ends).
  std::optional<std::error_code> decide(os::FileOp op, const std::filesystem::path& path,
                                        const std::filesystem::path& to = {}, Fault* shape = nullptr);

  os::FileOps& real_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<FileCall> calls_;
  os::ScopedFileOps installed_{*this};  // last member: installed once everything above is ready
};

}  // namespace hub::test
