// The ZIP archive reader: reads an archive held in memory (it never copies the bytes), lists its entries
// from the central directory, decodes an entry's data and extracts the whole archive into a folder.
// Any thread may use an Archive; it is immutable after open(), so several threads may read entries at once.
// It must never trust a header: every offset and size is checked against the bytes, and extraction writes
// only regular files and folders below its destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hub::zip {

// Compression methods as the central directory records them.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
inline constexpr std::uint16_t kDeflate64 = 9;
inline constexpr std::uint16_t kBzip2 = 12;
inline constexpr std::uint16_t kLzma = 14;
inline constexpr std::uint16_t kZstd = 93;
inline constexpr std::uint16_t kXz = 95;

// The extraction limit that the install engine uses (1 GiB of decoded data).
inline constexpr std::uint64_t kDefaultExtractLimit = 1'073'741'824;

// What the central directory says about one entry.
struct EntryInfo {
  std::string name;                     // decoded to UTF-8 (flag, Unicode Path field, host, else CP437)
  std::uint64_t uncompressed_size = 0;  // declared
  std::uint64_t compressed_size = 0;    // declared
  std::uint32_t crc32 = 0;              // declared
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> unix_mode;  // only when made on Unix with non-zero external attributes
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general-purpose bit flags
  bool encrypted = false;   // flag bit 0
  bool is_dir = false;      // name ends in "/", or the Unix or DOS attributes say folder
  bool is_symlink = false;  // Unix mode with the file type of a symbolic link
  bool enclosed = false;    // see is_enclosed_name()
};

// True when `name` stays inside the archive's top. Refused: the empty name; a NUL anywhere; a leading "/"
// or "\" (absolute, or a "//server" / "\\server" share); a drive prefix (a letter and ":" at the start);
// and any ".." that climbs above the top while walking the components ("a/../b" stays inside, "../b" and
// "a/../../b" do not). Both "/" and "\" count as separators for this walk, so a backslash can never hide
// a climb; the install engine refuses backslashes on top of this.
bool is_enclosed_name(std::string_view name);

// The name an entry is written under, relative to the destination: the components of `name` with "."
// dropped and each ".." taking back the component before it. None when the name is not enclosed or
// holds a backslash (only "/" separates folders in an archive). May be empty (the top itself).
std::optional<std::string> extraction_path(std::string_view name);

// Code page 437 bytes as UTF-8 (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view bytes);

// A decoder over one opened entry: hands out its decoded bytes in order and checks at the end that they
// are exactly the declared size and CRC-32. Reads the archive's bytes, which must outlive it; one thread
// at a time.
class EntryReader {
 public:
  class Decoder;
  EntryReader(EntryInfo info, std::unique_ptr<Decoder> decoder);
  ~EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;

  // Fills up to out.size() bytes (out must not be empty); 0 means the entry ended and matched its size and
  // checksum. Fails with the damaged-entry sentence when the data decodes past or short of the declared size,
  // or when the CRC-32 differs, and with a decoding sentence when the compressed data is invalid.
  Result<std::size_t> read(std::span<std::uint8_t> out);

  const EntryInfo& info() const { return info_; }

 private:
  EntryInfo info_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

struct ExtractOptions {
  // Decoded bytes allowed in total; the sum of the declared sizes is tested first, the decoded bytes
  // can never pass it because each entry stops at its declared size.
  std::uint64_t limit_bytes = kDefaultExtractLimit;
  // Worker threads; 0 picks up to 8 from the machine's cores. Entries are independent.
  unsigned threads = 0;
  // When set, hears of each file once it is written and closed: its path below the destination ('/'
  // between names, as extracted) and the SHA-256 of the bytes written, in lower-case hex. Called on the
  // extraction threads, several at once; never for a file that failed.
  std::function<void(const std::string& path, std::string sha256)> on_file_digest{};
};

class Archive {
 public:
  // Reads the end record (ZIP64 included) and the whole central directory of `bytes`, which must stay
  // alive and unchanged while the Archive or any EntryReader of it is used. Fails with a sentence for a
  // missing end record, a central directory out of bounds or truncated, and invalid ZIP64 records.
  static Result<Archive> open(std::span<const std::uint8_t> bytes);
  static Result<Archive> open(std::string_view bytes);

  std::size_t entry_count() const { return entries_.size(); }
  // The central directory's record of entry `index` (< entry_count()).
  const EntryInfo& entry(std::size_t index) const { return entries_.at(index); }

  // Reads the entry's local header and prepares its decoder. Fails for a damaged or misplaced local
  // header, data out of bounds, an encrypted entry and a compression method this reader does not decode.
  Result<EntryReader> open_entry(std::size_t index) const;

  // Decodes a whole entry into memory (deflate entries up to 64 MiB in one pass); fails as open_entry()
  // and EntryReader::read() do, and when the declared size is above `max_bytes`.
  Result<std::vector<std::uint8_t>> read_entry(std::size_t index, std::uint64_t max_bytes) const;

  // Extracts every entry below `destination`, an existing folder. Before anything is written it checks
  // every entry (enclosed name without backslash, a file or folder but never a symbolic link or other
  // kind, no encryption, a known method, the declared total under the limit); then it writes the entries,
  // in parallel, each checked against its declared size and CRC-32. Folders get the archive's mode bits
  // within 0777 plus owner rwx, files within 0777 plus owner rw (never setuid, setgid or sticky). Files
  // are created with O_CREAT|O_EXCL|O_NOFOLLOW, folders walked without following links, so nothing is
  // written outside `destination`. On failure the half-written file is removed; entries already written
  // stay for the caller to delete with its folder.
  Result<void> extract_all(const std::filesystem::path& destination,
                           const ExtractOptions& options = {}) const;

 private:
  explicit Archive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The compressed bytes of entry `index` after its local header; the open_entry() failures.
  Result<std::span<const std::uint8_t>> entry_data(std::size_t index) const;
  // What one extraction thread keeps from entry to entry (its buffers, its hashing pipeline).
  struct Scratch;
  Result<void> extract_file(std::size_t index, int top_fd, std::string_view path, Scratch& scratch,
                            std::size_t whole_limit, const ExtractOptions& options) const;
  std::span<const std::uint8_t> bytes_;
  std::vector<EntryInfo> entries_;
};

}  // namespace hub::zip
