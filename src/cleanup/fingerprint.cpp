#include "cleanup/fingerprint.h"

#include "platform/base/utf8.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::cleanup {
namespace {

constexpr std::size_t read_piece = 65'536;
constexpr std::string_view directory_tag = "directory";
constexpr std::string_view file_tag = "file";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The name as UTF-8 text: each maximal invalid subpart becomes one U+FFFD, as the Unicode standard
// recommends (the form every other display of a path in the Hub uses).
void put_u64(crypto::Sha256& sha, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  sha.update(std::string_view(bytes.data(), bytes.size()));
}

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

// The names in a folder (without "." and ".."), sorted by their bytes. The whole listing is read
// before any child is visited; the folder is opened without following a link at its own name.
Result<std::vector<std::string>> sorted_children(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(os::io_error_text(errno));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return fail(os::io_error_text(errno));
  fd.release();
  std::vector<std::string> names;
  int failure = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  if (failure != 0) return fail(os::io_error_text(failure));
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> feed_file(const std::filesystem::path& file, crypto::Sha256& sha, std::vector<char>& buffer) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(std::string(symbolic_link_sentence));  // swapped for a link meanwhile
    return fail(os::io_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os::io_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(std::string(special_file_sentence));
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os::io_error_text(errno));
    }
    if (got == 0) return ok();
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// One folder of the walk in progress: its sorted children and how far the walk has got.
struct Level {
  std::filesystem::path path;
  std::string relative;
  std::vector<std::string> children;
  std::size_t next = 0;
};

class Walker {
 public:
  Walker(FingerprintWalk& walk, const FingerprintLimits& limits) : walk_(walk), limits_(limits) {}

  Result<void> run(const std::filesystem::path& node, std::string relative) {
    if (auto done = visit(node, std::move(relative)); !done) return done;
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.children.size()) {
        levels_.pop_back();
        continue;
      }
      const std::string& name = level.children[level.next++];
      std::filesystem::path child = level.path / name;
      std::string relative_child = level.relative.empty()
                                       ? replace_invalid_utf8(name)
                                       : level.relative + "\\" + replace_invalid_utf8(name);
      // visit() may grow levels_, so nothing of `level` is used after this call.
      if (auto done = visit(child, std::move(relative_child)); !done) return done;
    }
    return ok();
  }

 private:
  Result<void> visit(const std::filesystem::path& path, std::string relative) {
    const auto status = os::file_ops().status(path);
    if (!status.ok()) return fail(os::io_error_text(status.error));
    if (status.value.kind == os::FileKind::symlink) return fail(std::string(symbolic_link_sentence));
    if (status.value.kind == os::FileKind::other) return fail(std::string(special_file_sentence));
    if (++walk_.nodes > limits_.max_nodes) return fail(std::string(too_many_files_sentence));
    put_u64(walk_.sha, relative.size());
    walk_.sha.update(relative);
    if (status.value.kind == os::FileKind::directory) {
      walk_.sha.update(directory_tag);
      auto children = sorted_children(path);
      if (!children) return children.failure();
      levels_.push_back(Level{path, std::move(relative), std::move(children).value(), 0});
      return ok();
    }
    const std::uint64_t size = status.value.size;
    walk_.sha.update(file_tag);
    put_u64(walk_.sha, size);
    if (size > UINT64_MAX - walk_.bytes) return fail(std::string(bundle_too_large_sentence));
    walk_.bytes += size;
    if (walk_.bytes > limits_.max_bytes) return fail(std::string(inspection_limit_sentence));
    if (buffer_.empty()) buffer_.resize(read_piece);
    return feed_file(path, walk_.sha, buffer_);
  }

  FingerprintWalk& walk_;
  const FingerprintLimits& limits_;
  std::vector<Level> levels_;
  std::vector<char> buffer_;  // one per walk, not one per level
};

// The node's path relative to the root, names joined by "\"; empty for the root itself.
std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& node) {
  std::string text;
  for (const auto& part : node.lexically_relative(root)) {
    if (part == ".") continue;
    if (!text.empty()) text += '\\';
    text += replace_invalid_utf8(part.native());
  }
  return text;
}

}  // namespace

Result<void> fingerprint_tree_node(const std::filesystem::path& root, const std::filesystem::path& node,
                                   FingerprintWalk& walk, const FingerprintLimits& limits) {
  return Walker(walk, limits).run(node, relative_text(root, node));
}

Result<std::string> bundle_fingerprint(const std::filesystem::path& bundle, const FingerprintLimits& limits) {
  FingerprintWalk walk;
  if (auto done = fingerprint_tree_node(bundle, bundle, walk, limits); !done) return done.failure();
  return walk.sha.finish_hex();
}

Result<void> fingerprint_matches(const std::filesystem::path& bundle, std::string_view expected,
                                 std::string_view mismatch) {
  auto fingerprint = bundle_fingerprint(bundle);
  if (!fingerprint) return fingerprint.failure();
  if (*fingerprint != expected) return fail(std::string(mismatch));
  return ok();
}

}  // namespace hub::cleanup
