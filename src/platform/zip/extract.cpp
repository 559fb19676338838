// Extraction of a whole archive into a folder. Everything is written through descriptors opened below the
// destination without following links, so neither a hostile name nor a link placed in the folder can
// redirect a write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/base/exception_text.h"
#include "platform/base/spare_threads.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/sha256_pipeline.h"
#include "platform/os/unique_fd.h"
#include "platform/zip/decoders.h"
#include "platform/zip/internal.h"
#include "platform/zip/zip.h"

namespace hub::zip {

namespace {

constexpr const char* kUnsafePath = "The plugin archive contains an unsafe path.";
constexpr const char* kSymlink = "The plugin archive contains an unsupported symbolic link.";
constexpr const char* kTooLarge = "The plugin archive is too large.";

// Streaming entries go through one buffer of this size per thread.
constexpr std::size_t kChunk = 256u << 10;
// Hashed streaming entries go through the pipeline's pieces instead: larger ones, since each piece
// handed to the hashing thread costs a wake-up.
constexpr std::size_t kHashedPiece = 1u << 20;
// Deflate entries small enough are decoded in one pass with libdeflate; all threads together hold at most
// this much for it, which keeps the extraction's memory to a small, fixed amount beyond the archive.
constexpr std::size_t kWholeBudget = 32u << 20;
constexpr unsigned kMaxThreads = 8;

std::string io_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

Error write_failure(std::string_view name, int error) {
  return fail(entry_sentence("Could not extract ", name, ": ") + io_text(error));
}

std::string limit_text(std::uint64_t limit) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  constexpr std::uint64_t kMiB = 1ull << 20;
  if (limit != 0 && limit % kGiB == 0) return std::to_string(limit / kGiB) + " GB";
  if (limit != 0 && limit % kMiB == 0) return std::to_string(limit / kMiB) + " MB";
  return std::to_string(limit) + " bytes";
}

using Fd = os::UniqueFd;

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Opens the folder made of `parts` below `top`, creating missing ones; never follows a link, so a link
// or a file in the way is an error rather than a detour. The last folder gets `mode` when it is created.
Result<Fd> open_folder(int top, std::span<const std::string_view> parts, mode_t mode, std::string_view name) {
  Fd current(::dup(top));
  if (current.get() < 0) return write_failure(name, errno);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string part(parts[i]);
    const mode_t create_mode = i + 1 == parts.size() ? mode : 0755;
    int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), create_mode) != 0 && errno != EEXIST) {
        return write_failure(name, errno);
      }
      fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return write_failure(name, errno);
    current = Fd(fd);
  }
  return current;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The pipeline's buffer as the decoder writes it.
std::span<std::uint8_t> as_octets(std::span<char> bytes) {
  return {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}

mode_t file_mode(const EntryInfo& info) { return info.unix_mode ? ((*info.unix_mode & 0777) | 0600) : 0644; }
mode_t folder_mode(const EntryInfo& info) {
  return info.unix_mode ? ((*info.unix_mode & 0777) | 0700) : 0755;
}

}  // namespace

struct Archive::Scratch {
  std::vector<std::uint8_t> buffer;
  std::optional<crypto::Sha256Pipeline> pipeline;  // made at the thread's first hashed streaming entry
};

Result<void> Archive::extract_file(std::size_t index, int top_fd, std::string_view path, Scratch& scratch,
                                   std::size_t whole_limit, const ExtractOptions& options) const {
  std::vector<std::uint8_t>& buffer = scratch.buffer;
  const EntryInfo& info = entries_.at(index);
  auto data = entry_data(index);
  if (!data) return data.failure();
  auto parts = split(path);
  const std::string leaf(parts.back());
  parts.pop_back();
  auto parent = open_folder(top_fd, parts, 0755, info.name);
  if (!parent) return parent.failure();

  Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   file_mode(info)));
  if (file.get() < 0) {
    if (errno == EEXIST) {
      return fail(entry_sentence("The plugin archive is damaged: ", info.name, " appears more than once."));
    }
    return write_failure(info.name, errno);
  }
  // From here on a failure removes the half-written file; it is ours, created exclusively above.
  const auto abandon = [&](Error error) -> Result<void> {
    file = Fd();
    ::unlinkat(parent->get(), leaf.c_str(), 0);
    return error;
  };

  const bool digest = static_cast<bool>(options.on_file_digest);
  std::optional<std::string> hex;  // the digest of what was written, when asked for
  int error = 0;
  if (info.method == kStored) {
    if (data->size() != info.uncompressed_size || crc32_update(0, *data) != info.crc32) {
      return abandon(fail(size_sentence(info.name)));
    }
    if (!write_all(file.get(), *data, error)) return abandon(write_failure(info.name, error));
    if (digest) hex = crypto::sha256_hex(std::as_bytes(*data));
  } else if (info.method == kDeflate && info.uncompressed_size <= whole_limit) {
    buffer.resize(static_cast<std::size_t>(info.uncompressed_size));
    const std::span<std::uint8_t> out(buffer.data(), buffer.size());
    if (!inflate_whole(*data, out) || crc32_update(0, out) != info.crc32) {
      return abandon(fail(size_sentence(info.name)));
    }
    if (!write_all(file.get(), out, error)) return abandon(write_failure(info.name, error));
    if (digest) hex = crypto::sha256_hex(std::as_bytes(out));
  } else {
    auto decoder = make_decoder(info, *data);
    if (!decoder) return abandon(fail(undecodable_sentence(info.name)));
    EntryReader reader(info, std::move(decoder));
    // With a digest, each piece is hashed on a thread of its own while the next one is decoded.
    crypto::Sha256Pipeline* pipeline = nullptr;
    if (digest) {
      if (!scratch.pipeline) scratch.pipeline.emplace(kHashedPiece);
      pipeline = &*scratch.pipeline;
    } else {
      buffer.resize(kChunk);
    }
    // A stream given up part way must not run into the next entry's digest.
    const auto give_up = [&](Error failure) {
      if (pipeline) pipeline->discard();
      return abandon(std::move(failure));
    };
    for (;;) {
      const std::span<std::uint8_t> piece =
          pipeline ? as_octets(pipeline->next_buffer()) : std::span<std::uint8_t>(buffer);
      auto n = reader.read(piece);
      if (!n) return give_up(n.failure());
      if (*n == 0) break;
      if (!write_all(file.get(), piece.first(*n), error)) {
        return give_up(write_failure(info.name, error));
      }
      if (pipeline) pipeline->hand_over(*n);
    }
    if (pipeline) hex = pipeline->finish_hex();
  }
  // Closed now, with close()'s error, for a file whose last write may fail there.
  if (const int close_error = file.is_open() ? file.close().value() : 0; close_error != 0) {
    return abandon(write_failure(info.name, close_error));
  }
  if (hex) options.on_file_digest(std::string(path), std::move(*hex));
  return ok();
}

Result<void> Archive::extract_all(const std::filesystem::path& destination,
                                  const ExtractOptions& options) const {
  // Every entry is checked before the first byte is written, so a hostile archive leaves nothing behind.
  std::vector<std::string> paths(entries_.size());
  std::unordered_set<std::string_view> seen;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const EntryInfo& info = entries_[i];
    if (auto data = entry_data(i); !data) return data.failure();
    auto path = extraction_path(info.name);
    if (!path || (path->empty() && !info.is_dir)) return fail(kUnsafePath);
    if (info.is_symlink) return fail(kSymlink);
    if (info.unix_mode) {
      const std::uint32_t type = *info.unix_mode & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        return fail(entry_sentence("The plugin archive contains ", info.name,
                                   ", which is neither a file nor a folder."));
      }
    }
    if (info.uncompressed_size > UINT64_MAX - total) return fail(kTooLarge);
    total += info.uncompressed_size;
    if (total > options.limit_bytes) {
      return fail("The extracted plugin archive exceeds the " + limit_text(options.limit_bytes) + " limit.");
    }
    paths[i] = std::move(*path);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // A folder listed twice is harmless; a file whose path repeats, or that a folder also claims, is not.
    if (paths[i].empty() || seen.insert(paths[i]).second || entries_[i].is_dir) continue;
    return fail(
        entry_sentence("The plugin archive is damaged: ", entries_[i].name, " appears more than once."));
  }

  Fd top(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    return fail("Could not open the extraction folder " + destination.string() + ": " + io_text(errno));
  }

  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].is_dir) {
      files.push_back(i);
      continue;
    }
    if (paths[i].empty()) continue;
    const auto parts = split(paths[i]);
    auto folder = open_folder(top.get(), parts, folder_mode(entries_[i]), entries_[i].name);
    if (!folder) return folder.failure();
  }
  // Largest first, so that the long entries start early and the small ones fill the gaps.
  std::stable_sort(files.begin(), files.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].uncompressed_size > entries_[b].uncompressed_size;
  });

  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  threads = static_cast<unsigned>(std::clamp<std::size_t>(files.size(), 1, threads));
  const std::size_t whole_limit = kWholeBudget / threads;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, Error>> failure;
  const auto record = [&](std::size_t index, Error error) {
    const std::lock_guard lock(failure_mutex);
    // Report the failing entry that comes first in the archive, whatever thread saw it first.
    if (!failure || index < failure->first) failure.emplace(index, std::move(error));
    stop = true;
  };
  // Set when a thread caught something it could not even record (no memory left for the sentence).
  std::atomic<bool> unrecorded{false};
  const auto work = [&] {
    try {
      Scratch scratch;
      for (std::size_t k = next++; k < files.size() && !stop; k = next++) {
        const std::size_t index = files[k];
        try {
          auto done = extract_file(index, top.get(), paths[index], scratch, whole_limit, options);
          if (!done) record(index, done.failure());
        } catch (...) {
          record(index, fail(entry_sentence("Could not extract ", entries_[index].name, ": ") +
                             exception_text(std::current_exception())));
        }
      }
    } catch (...) {
      unrecorded = true;
      stop = true;
    }
  };
  // This thread extracts too; a thread the system will not start leaves its entries to the others.
  run_on_spare_threads(threads, work);
  if (failure) return failure->second;
  if (unrecorded) return fail("Could not extract the plugin archive: unknown error");
  return ok();
}

}  // namespace hub::zip
