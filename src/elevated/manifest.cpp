#include "elevated/manifest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "elevated/plan_validation.h"
#include "platform/base/exception_text.h"
#include "platform/base/spare_threads.h"
#include "platform/base/utf8.h"
#include "platform/crypto/sha256.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/tree_walk.h"

namespace hub::elevated {
namespace {

constexpr std::size_t read_piece = 65'536;

// Reads one regular file whole: its digest. O_NONBLOCK keeps a FIFO swapped in after the checks from blocking
// the open; the check on the open descriptor refuses whatever is not a regular file.
Result<std::string> read_file(const std::filesystem::path& file) {
  std::array<char, read_piece> buffer{};
  crypto::Sha256 hasher;
  auto opened = os::open_for_reading(file, os::Links::refuse);
  if (!opened.ok()) return fail(os::io_error_text(opened.error));
  auto info = os::status_of(opened.value);
  if (!info.ok()) return fail(os::io_error_text(info.error));
  if (info.value.kind != os::FileKind::regular) return fail(std::string(special_file_sentence));
  while (true) {
    const auto got = os::read_some(opened.value, buffer.data(), buffer.size());
    if (!got.ok()) return fail(os::io_error_text(got.error));
    if (got.value == 0) break;
    hasher.update(std::string_view(buffer.data(), got.value));
  }
  return hasher.finish_hex();
}

// One file the walk accepted, to be hashed; `bad_key` marks a file whose key the walk refused, which
// answers "Unsupported bundle filename" unless reading it fails first.
struct FileJob {
  std::filesystem::path path;
  std::string key;
  std::uint64_t size = 0;
  bool bad_key = false;
};

// What the walk found: the files in walk order, and the refusal that stopped it (when one did). Every
// file before the refusal is still hashed, so that a read failure of an earlier file answers first,
// exactly as a walk that hashes each file when it meets it.
struct Walk {
  std::vector<FileJob> files;
  std::optional<Error> stopped;
};

// What a walk makes of the root entry: its refusal, or none when it is a folder that opened.
std::optional<Error> judge_root(const os::TreeEntry& root) {
  // The root's link check was made by the caller; it must open as a folder.
  if (root.error) return fail(os::io_error_text(root.error));
  if (root.status.kind != os::FileKind::directory) return fail(os::io_error_text(ENOTDIR));
  if (root.too_many_entries) return fail(std::string(installer_limits_sentence));
  if (root.folder_error) return fail(os::io_error_text(root.folder_error));
  return std::nullopt;
}

// A member below the root that is a folder: nothing to read.
struct Folder {};

// What a walk makes of one member below the root, with `total` the bytes and `files` the files met
// before it: its refusal, a folder, or a file to read (its size, added to `total`). Only the member
// itself is judged, by the walk's own lstat of it: the folders above it were judged when the walk met
// them, and the root's ancestors before the walk began. The sentences are those of check_no_links.
std::variant<Folder, std::uint64_t, Error> judge_member(const os::TreeEntry& entry, std::uint64_t& total,
                                                        std::size_t files, const ManifestLimits& limits) {
  if (entry.error) return fail(os::io_error_text(entry.error));
  switch (entry.status.kind) {
    case os::FileKind::directory:
      if (entry.too_many_entries) return fail(std::string(installer_limits_sentence));
      if (entry.folder_error) return fail(os::io_error_text(entry.folder_error));
      return Folder{};
    case os::FileKind::symlink:
      return fail(std::string(linked_path_sentence));
    case os::FileKind::other:
      return fail(std::string(special_file_sentence));
    case os::FileKind::regular:
      break;
  }
  const std::uint64_t size = entry.status.size;
  if (size > UINT64_MAX - total) return fail(std::string(bundle_too_large_sentence));
  total += size;
  if (total > limits.max_bytes || files >= limits.max_files)
    return fail(std::string(installer_limits_sentence));
  return size;
}

// A key that is not UTF-8 or holds a "\" in a name.
bool is_bad_key(const std::string& key) { return !is_valid_utf8(key) || key.find('\\') != std::string::npos; }

Walk walk_bundle(const std::filesystem::path& root, const ManifestLimits& limits) {
  Walk walk;
  std::uint64_t total = 0;
  os::TreeWalk tree(root, {.max_entries = max_bundle_entries(limits)});
  while (const os::TreeEntry* entry = tree.next()) {
    if (entry->depth == 0) {
      if (auto refused = judge_root(*entry)) {
        walk.stopped = std::move(*refused);
        return walk;
      }
      continue;
    }
    auto judged = judge_member(*entry, total, walk.files.size(), limits);
    if (auto* refused = std::get_if<Error>(&judged)) {
      walk.stopped = std::move(*refused);
      return walk;
    }
    if (std::holds_alternative<Folder>(judged)) continue;
    std::string key = entry->relative;
    const bool bad_key = is_bad_key(key);
    walk.files.push_back(FileJob{entry->path, std::move(key), std::get<std::uint64_t>(judged), bad_key});
    if (bad_key) return walk;
  }
  return walk;
}

// Opens the file the walk just handed out, through the descriptor of its folder and never through a
// link: it must still be a regular file of root or `user` of the `size` the listing gave.
std::variant<os::File, Error> open_listed(const os::TreeWalk& walk, std::uint64_t size, std::uint32_t user) {
  auto opened = walk.open_file();
  if (!opened.ok()) {
    // Opening a socket, or a device without its driver, fails with ENXIO or ENODEV.
    if (opened.error == std::errc::no_such_device_or_address || opened.error == std::errc::no_such_device)
      return fail(std::string(special_file_sentence));
    return fail(path_error_text(opened.error));
  }
  auto info = os::status_of(opened.value);
  if (!info.ok()) return fail(os::io_error_text(info.error));
  if (info.value.kind != os::FileKind::regular) return fail(std::string(special_file_sentence));
  if (!os::owned_by_root_or(info.value, user)) return fail(std::string(foreign_owner_sentence));
  if (info.value.size != size) return fail(std::string(bundle_changed_sentence));
  return std::move(opened.value);
}

// Reads an open file to the `size` its listing gave and no further: a file that grew or shrank since
// answers.
std::optional<Error> read_to_size(os::File& file, std::uint64_t size, std::span<char> buffer) {
  std::uint64_t left = size;
  while (true) {
    // One byte past the size, to see that the file ends there.
    const std::size_t want =
        left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const auto got = os::read_some(file, buffer.data(), want);
    if (!got.ok()) return fail(os::io_error_text(got.error));
    if (left == 0)
      return got.value == 0 ? std::nullopt : std::optional<Error>(fail(std::string(bundle_changed_sentence)));
    if (got.value == 0) return fail(std::string(bundle_changed_sentence));
    left -= got.value;
  }
}

// A few threads are enough to keep the disk and the hash busy; more only add contention.
constexpr std::size_t max_hash_threads = 4;

// The digest of each file, one per file in the same order, or what was thrown while hashing it.
struct Digests {
  std::vector<std::optional<Result<std::string>>> results;
  std::vector<std::exception_ptr> thrown;
};

// The digests of `files`. The largest files are handed out first, so that one big executable does not
// finish alone at the end. Files after an earlier failure are skipped: their results can no longer
// answer. Whatever a file's hashing throws is kept as that file's outcome, on every thread: storing it
// allocates nothing, so even an exhausted memory ends no thread.
Digests hash_files(const std::vector<FileJob>& files, const Manifest& known) {
  Digests digests{std::vector<std::optional<Result<std::string>>>(files.size()),
                  std::vector<std::exception_ptr>(files.size())};
  auto& results = digests.results;
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&files](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{files.size()};
  const auto work = [&] {
    while (true) {
      const std::size_t taken = next.fetch_add(1);
      if (taken >= order.size()) return;
      const std::size_t index = order[taken];
      if (index > first_failure.load()) continue;
      bool failed = false;
      try {
        const auto found = known.find(files[index].key);
        Result<std::string> digest =
            found != known.end() ? Result<std::string>(found->second) : read_file(files[index].path);
        if (digest && files[index].bad_key) digest = fail(std::string(unsupported_filename_sentence));
        failed = !digest;
        results[index] = std::move(digest);
      } catch (...) {
        digests.thrown[index] = std::current_exception();
        failed = true;
      }
      if (failed) {
        std::size_t seen = first_failure.load();
        while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
        }
      }
    }
  };
  std::uint64_t bytes = 0;
  for (const FileJob& file : files) bytes += known.contains(file.key) ? 0 : file.size;
  // Small bundles are hashed on the calling thread: starting threads would cost more than it saves.
  constexpr std::uint64_t parallel_threshold = 4u << 20;
  const std::size_t helpers =
      bytes < parallel_threshold
          ? 0
          : std::min<std::size_t>({max_hash_threads - 1, files.size() - 1,
                                   std::max<std::size_t>(1, std::thread::hardware_concurrency()) - 1});
  // A thread that cannot start leaves its files to those that did and to this one.
  run_on_spare_threads(helpers + 1, work);
  return digests;
}

}  // namespace

std::size_t max_bundle_entries(const ManifestLimits& limits) {
  return 1 + max_bundle_folders + limits.max_files;
}

Result<Manifest> bundle_manifest(const std::filesystem::path& root, const ManifestLimits& limits,
                                 const Manifest& known) {
  if (auto clean = check_no_links(root); !clean) return clean.failure();
  // The walk makes every check and tests the limits from the listing before any file is read; then the
  // files are read on a few threads. The answer is the one a single pass would give: the first failing
  // file in walk order, else the walk's refusal, else the manifest.
  Walk walk = walk_bundle(root, limits);
  auto digests = hash_files(walk.files, known);
  Manifest manifest;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    if (digests.thrown[i]) {
      return fail(std::string(check_failed_prefix) + walk.files[i].key + ": " +
                  exception_text(digests.thrown[i]));
    }
    auto& digest = digests.results[i];
    if (!digest) continue;  // skipped after an earlier failure, which answers below
    if (!*digest) return digest->failure();
    manifest.emplace(std::move(walk.files[i].key), std::move(*digest).value());
  }
  if (walk.stopped) return std::move(*walk.stopped);
  return manifest;
}

Result<void> bundle_manifest_refusals_at(const os::File& folder, const std::string& name,
                                         const ManifestLimits& limits) {
  const std::uint32_t user = os::invoking_user();
  auto opened = os::open_folder_at(folder, name);
  if (!opened.ok()) return fail(path_error_text(opened.error));
  auto info = os::status_of(opened.value);
  if (!info.ok()) return fail(os::io_error_text(info.error));
  if (!os::owned_by_root_or(info.value, user)) return fail(std::string(foreign_owner_sentence));
  // Names only: no path of the copy is ever built for a system call, so its depth meets no limit.
  os::TreeWalk tree(opened.value, {.full_paths = false, .max_entries = max_bundle_entries(limits)});
  const auto buffer = std::make_unique_for_overwrite<char[]>(read_piece);
  std::uint64_t total = 0;
  std::size_t files = 0;
  while (const os::TreeEntry* entry = tree.next()) {
    if (entry->depth == 0) {
      if (auto refused = judge_root(*entry)) return std::move(*refused);
      continue;
    }
    if (!entry->error && !os::owned_by_root_or(entry->status, user))
      return fail(std::string(foreign_owner_sentence));
    auto judged = judge_member(*entry, total, files, limits);
    if (auto* refused = std::get_if<Error>(&judged)) return std::move(*refused);
    if (std::holds_alternative<Folder>(judged)) continue;
    ++files;
    const std::uint64_t size = std::get<std::uint64_t>(judged);
    auto listed = open_listed(tree, size, user);
    if (auto* failed = std::get_if<Error>(&listed)) return std::move(*failed);
    if (auto failed = read_to_size(std::get<os::File>(listed), size, {buffer.get(), read_piece}))
      return std::move(*failed);
    if (is_bad_key(entry->relative)) return fail(std::string(unsupported_filename_sentence));
  }
  return ok();
}

}  // namespace hub::elevated
