#include "elevated/manifest.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elevated/plan_validation.h"
#include "platform/base/utf8.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::elevated {
namespace {

constexpr std::size_t read_piece = 65'536;

struct Listed {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not fill it
};

// Closes a descriptor on every road out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole listing of one folder, opened without following a link at its own name.
Result<std::vector<Listed>> list_folder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(os::io_error_text(errno));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return fail(os::io_error_text(errno));
  fd.release();  // the stream owns it now
  std::vector<Listed> entries;
  int failure = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Listed{std::string(name), entry->d_type});
  }
  ::closedir(stream);
  if (failure != 0) return fail(os::io_error_text(failure));
  return entries;
}

// The digest of one regular file. O_NONBLOCK keeps a FIFO swapped in after the checks from blocking
// the open; the check on the open descriptor refuses whatever is not a regular file.
Result<std::string> hash_file(const std::filesystem::path& file) {
  crypto::Sha256 hasher;
  std::array<char, read_piece> buffer{};
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(os::io_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os::io_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(std::string(special_file_sentence));
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os::io_error_text(errno));
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish_hex();
}

struct Folder {
  std::filesystem::path path;
  std::string key_prefix;  // "" for the root, else "a/b/"
};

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

Walk walk_bundle(const std::filesystem::path& root, const ManifestLimits& limits,
                 const std::filesystem::path& link_top) {
  Walk walk;
  std::uint64_t total = 0;
  const auto stop = [&walk](std::string sentence) {
    walk.stopped = fail(std::move(sentence));
    return std::move(walk);
  };
  // Folders still to walk; an explicit stack, so that deep trees cannot exhaust the thread's stack.
  std::vector<Folder> pending{Folder{root, ""}};
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    auto listing = list_folder(folder.path);
    if (!listing) return stop(listing.error());
    std::vector<Folder> children;
    for (const Listed& entry : *listing) {
      const std::filesystem::path path = folder.path / entry.name;
      if (auto clean = check_no_links(path, link_top); !clean) return stop(clean.error());
      if (entry.type == DT_LNK) return stop(std::string(unsupported_member_sentence));
      const auto status = os::file_ops().status(path);
      if (!status.ok()) return stop(os::io_error_text(status.error));
      switch (status.value.kind) {
        case os::FileKind::directory:
          children.push_back(Folder{path, folder.key_prefix + entry.name + "/"});
          continue;
        case os::FileKind::symlink:
          return stop(std::string(unsupported_member_sentence));
        case os::FileKind::other:
          return stop(std::string(special_file_sentence));
        case os::FileKind::regular:
          break;
      }
      const std::uint64_t size = status.value.size;
      if (size > UINT64_MAX - total) return stop(std::string(bundle_too_large_sentence));
      total += size;
      if (total > limits.max_bytes || walk.files.size() >= limits.max_files) {
        return stop(std::string(installer_limits_sentence));
      }
      std::string key = folder.key_prefix + entry.name;
      const bool bad_key = !is_valid_utf8(key) || key.find('\\') != std::string::npos;
      walk.files.push_back(FileJob{path, std::move(key), size, bad_key});
      if (bad_key) return walk;
    }
    // Sub-folders in listing order: the stack hands out its last entry first.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.push_back(std::move(*child));
  }
  return walk;
}

// A few threads are enough to keep the disk and the hash busy; more only add contention.
constexpr std::size_t max_hash_threads = 4;

// The digests of `files`, one result per file in the same order. The largest files are handed out
// first, so that one big executable does not finish alone at the end. Files after an earlier failure
// are skipped: their results can no longer answer.
std::vector<std::optional<Result<std::string>>> hash_files(const std::vector<FileJob>& files) {
  std::vector<std::optional<Result<std::string>>> results(files.size());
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
      Result<std::string> digest = hash_file(files[index].path);
      if (digest && files[index].bad_key) digest = fail(std::string(unsupported_filename_sentence));
      if (!digest) {
        std::size_t seen = first_failure.load();
        while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
        }
      }
      results[index] = std::move(digest);
    }
  };
  std::uint64_t bytes = 0;
  for (const FileJob& file : files) bytes += file.size;
  // Small bundles are hashed on the calling thread: starting threads would cost more than it saves.
  constexpr std::uint64_t parallel_threshold = 4u << 20;
  const std::size_t helpers =
      bytes < parallel_threshold
          ? 0
          : std::min<std::size_t>({max_hash_threads - 1, files.size() - 1,
                                   std::max<std::size_t>(1, std::thread::hardware_concurrency()) - 1});
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  threads.clear();  // joins
  return results;
}

}  // namespace

Result<Manifest> bundle_manifest(const std::filesystem::path& root, const ManifestLimits& limits,
                                 const std::filesystem::path& link_top) {
  if (auto clean = check_no_links(root, link_top); !clean) return clean.failure();
  // The walk makes every check and tests the limits from the listing before any file is read; then the
  // files are hashed on a few threads. The answer is the one a single pass would give: the first
  // failing file in walk order, else the walk's refusal, else the manifest.
  Walk walk = walk_bundle(root, limits, link_top);
  auto digests = hash_files(walk.files);
  Manifest manifest;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    if (!digests[i]) continue;  // skipped after an earlier failure, which answers below
    if (!*digests[i]) return digests[i]->failure();
    manifest.emplace(std::move(walk.files[i].key), std::move(*digests[i]).value());
  }
  if (walk.stopped) return std::move(*walk.stopped);
  return manifest;
}

}  // namespace hub::elevated
