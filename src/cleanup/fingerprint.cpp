#include "cleanup/fingerprint.h"

#include "platform/base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/tree_walk.h"

namespace hub::cleanup {
namespace {

constexpr std::size_t read_piece = 65'536;
constexpr std::string_view directory_tag = "directory";
constexpr std::string_view file_tag = "file";

void put_u64(crypto::Sha256& sha, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  sha.update(std::string_view(bytes.data(), bytes.size()));
}

// Feeds the contents of the regular file the walk stands at.
Result<void> feed_file(const os::TreeWalk& tree, crypto::Sha256& sha, std::vector<char>& buffer) {
  auto opened = tree.open_file();
  if (!opened.ok()) {
    if (opened.error == std::errc::too_many_symbolic_link_levels)
      return fail(std::string(symbolic_link_sentence));  // swapped for a link meanwhile
    return fail(os::io_error_text(opened.error));
  }
  auto info = os::status_of(opened.value);
  if (!info.ok()) return fail(os::io_error_text(info.error));
  if (info.value.kind != os::FileKind::regular) return fail(std::string(special_file_sentence));
  while (true) {
    const auto got = os::read_some(opened.value, buffer.data(), buffer.size());
    if (!got.ok()) return fail(os::io_error_text(got.error));
    if (got.value == 0) return ok();
    sha.update(std::string_view(buffer.data(), got.value));
  }
}

// NOTE: names are joined with "\" in the stream, so a name holding one would make two different trees
// (a folder "a" with a file "b", and a file "a\b") give the same fingerprint; and a name that is not
// UTF-8 has no text of its own to write (a\xFF and a\xFE would both become "a\uFFFD"). Either is refused.
Result<void> check_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return fail(std::string(backslash_name_sentence));
  if (!is_valid_utf8(name)) return fail(std::string(non_utf8_name_sentence));
  return ok();
}

class Walker {
 public:
  Walker(FingerprintWalk& walk, const FingerprintLimits& limits) : walk_(walk), limits_(limits) {}

  // Walks the tree at `node`, whose own relative text is `relative`; every entry below it adds its
  // name to its folder's text. One text is kept, the current entry's: each folder's is a prefix of it,
  // and `ends_` holds where, by depth.
  Result<void> run(const std::filesystem::path& node, std::string relative) {
    // The walk takes no more entries than the node limit leaves, so that a folder wider than that is never
    // listed whole: its listing stops one entry past what is left.
    const std::uint64_t left = limits_.max_nodes - std::min(walk_.nodes, limits_.max_nodes);
    os::TreeWalk tree(node,
                      {.max_open_folders = limits_.max_open_folders,
                       .full_paths = false,
                       .max_entries = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX))});
    text_ = std::move(relative);
    const std::size_t top = text_.size();
    while (const os::TreeEntry* entry = tree.next()) {
      if (entry->depth > 0) {
        if (auto named = check_name(entry->name); !named) return named;
        text_.resize(ends_[entry->depth - 1]);
        if (!text_.empty()) text_ += '\\';
        text_ += entry->name;
      }
      if (auto done = visit(tree, *entry); !done) return done;
      if (entry->status.kind == os::FileKind::directory) {
        ends_.resize(entry->depth);
        ends_.push_back(entry->depth == 0 ? top : text_.size());
      }
    }
    return ok();
  }

 private:
  Result<void> visit(const os::TreeWalk& tree, const os::TreeEntry& entry) {
    if (entry.error) return fail(os::io_error_text(entry.error));
    if (entry.status.kind == os::FileKind::symlink) return fail(std::string(symbolic_link_sentence));
    if (entry.status.kind == os::FileKind::other) return fail(std::string(special_file_sentence));
    if (++walk_.nodes > limits_.max_nodes) return fail(std::string(too_many_files_sentence));
    // Checked at every node, so the total passes the limit by one path at most: far from overflowing.
    walk_.path_bytes += text_.size();
    if (walk_.path_bytes > limits_.max_path_bytes) return fail(std::string(long_paths_sentence));
    put_u64(walk_.sha, text_.size());
    walk_.sha.update(text_);
    if (entry.status.kind == os::FileKind::directory) {
      walk_.sha.update(directory_tag);
      // More entries below than the node limit leaves: the walk would fail at the first one past it.
      if (entry.too_many_entries) return fail(std::string(too_many_files_sentence));
      if (entry.folder_error) return fail(os::io_error_text(entry.folder_error));
      return ok();
    }
    const std::uint64_t size = entry.status.size;
    walk_.sha.update(file_tag);
    put_u64(walk_.sha, size);
    if (size > UINT64_MAX - walk_.bytes) return fail(std::string(bundle_too_large_sentence));
    walk_.bytes += size;
    if (walk_.bytes > limits_.max_bytes) return fail(std::string(inspection_limit_sentence));
    if (buffer_.empty()) buffer_.resize(read_piece);
    return feed_file(tree, walk_.sha, buffer_);
  }

  FingerprintWalk& walk_;
  const FingerprintLimits& limits_;
  std::string text_;               // the relative text of the entry last met
  std::vector<std::size_t> ends_;  // by depth: the length of that folder's text, a prefix of text_
  std::vector<char> buffer_;       // one per walk
};

// The node's path relative to the root, names joined by "\"; empty for the root itself.
Result<std::string> relative_text(const std::filesystem::path& root, const std::filesystem::path& node) {
  std::string text;
  for (const auto& part : node.lexically_relative(root)) {
    if (part == ".") continue;
    if (auto named = check_name(part.native()); !named) return named.failure();
    if (!text.empty()) text += '\\';
    text += part.native();
  }
  return text;
}

}  // namespace

Result<void> fingerprint_tree_node(const std::filesystem::path& root, const std::filesystem::path& node,
                                   FingerprintWalk& walk, const FingerprintLimits& limits) {
  auto relative = relative_text(root, node);
  if (!relative) return relative.failure();
  return Walker(walk, limits).run(node, std::move(relative.value()));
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
