/*
 * Parses a ZIP archive held in memory, working from its tail: open() finds the end record,
 * switches to the ZIP64 records when a locator precedes it, and turns each central directory
 * record into an EntryInfo. Reading an entry goes through entry_data(), which checks the local
 * header and returns a span of compressed bytes; a decoder then runs over that span, either in one
 * pass or behind an EntryReader that counts bytes and keeps a running CRC-32. Archive, spans and
 * readers borrow the caller's bytes, so those must outlive them. Failures are returned as whole
 * sentences, with entry names put through display_name() first.
 */
#include "platform/zip/zip.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/utf8.h"
#include "platform/zip/decoders.h"
#include "platform/zip/internal.h"

namespace hub::zip {

namespace {

constexpr const char* kNoEndRecord = "The plugin archive is damaged: its end record is missing.";
constexpr const char* kBadDirectory =
    "The plugin archive is damaged: its central directory is incomplete or out of bounds.";
constexpr const char* kBadZip64 = "The plugin archive is damaged: its ZIP64 records are invalid.";
constexpr const char* kMultiDisk = "The plugin archive spans several disks, which is not supported.";

// Signatures are compared after a little-endian read, so they appear here as numbers and not in
// file order: the bytes 50 4B 05 06 read as 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These sizes cover only the fixed part of each record. The end record's comment, and the name,
// extra block and comment of a central record, come on top and need a second bounds check once
// their lengths are read.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::uint16_t kUtf8Flag = 0x0800;
// 67,108,864 bytes. read_entry() inflates deflate entries up to and including this declared size
// in one call; larger ones take the chunked EntryReader path.
constexpr std::uint64_t kWholeDeflateLimit = 64ull << 20;

// Host numbers come from the high byte of the "version made by" field. They decide how the
// external attributes are read (Unix mode in the upper half, or DOS bits in the low byte) and how
// an unflagged name is decoded.
constexpr std::uint8_t kHostDos = 0;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostOsx = 19;
constexpr std::uint8_t kHostNtfs = 10;
constexpr std::uint8_t kHostVfat = 14;

// The little-endian readers work byte by byte, so p needs no alignment and the host's byte order
// does not matter. They check no bounds: the caller must already know that 2, 4 or 8 bytes are
// there.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

// Code page 437, bytes 0x80..0xFF, as Unicode code points.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Writes one code point in the shortest UTF-8 form and does no validation, so callers pass only
// real code points. U+FFFD takes the three-byte branch: 0xE0|0xF, 0x80|0x3F, 0x80|0x3D, which is
// EF BF BD.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A name flagged as UTF-8 that is not: each invalid sequence becomes U+FFFD, so later tests and messages
// see valid text.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this sequence length. Anything below it is an overlong
    // form: C0 AF decodes to 0x2F, under the minimum of 0x80, so it does not turn into a "/".
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A length of 0 means the byte cannot start a sequence, such as a stray continuation byte. The
    // size test comes before the loop so that a sequence cut off at the end of the name is not
    // read past it.
    bool valid = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogates are refused as well as overlong and too large values: ED A0 80 decodes to 0xD800,
    // which has the right bit pattern but is not valid UTF-8.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      append_utf8(out, 0xFFFD);
      // Only the lead byte is skipped, so the next byte gets its own chance: C3 28 gives U+FFFD
      // followed by "(". A cut-off E2 82 gives two replacement characters, one for each byte.
      ++i;
    }
  }
  return out;
}

// The data of the first extra field with the id, or none. A field whose length runs past the extra
// block ends the search: what follows it cannot be told apart.
std::optional<std::span<const std::uint8_t>> find_extra_field(std::span<const std::uint8_t> extra,
                                                              std::uint16_t id) {
  std::size_t at = 0;
  // The subtraction cannot wrap, because `at` moves only past a field that was found to fit. One
  // to three bytes left at the end are too short for an id and a length and are ignored.
  while (extra.size() - at >= 4) {
    const std::uint16_t field = le16(extra.data() + at);
    const std::size_t len = le16(extra.data() + at + 2);
    if (len > extra.size() - at - 4) break;
    if (field == id) return extra.subspan(at + 4, len);
    at += 4 + len;
  }
  return std::nullopt;
}

// The UTF-8 name of the Info-ZIP Unicode Path field (version 1, the CRC-32 of the stored name, the
// name), or none. A field whose CRC does not match the stored name was left behind by a tool that
// renamed the entry without knowing the field, so the stored name is the newer one.
std::optional<std::string_view> unicode_path_name(std::span<const std::uint8_t> extra,
                                                  std::string_view stored) {
  const auto field = find_extra_field(extra, kUnicodePathExtraId);
  // Five bytes are the version byte and the CRC-32, so a field of exactly that size carries an
  // empty name. The returned view points into the archive's own bytes.
  if (!field || field->size() < 5 || (*field)[0] != 1) return std::nullopt;
  const auto stored_bytes = std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  if (le32(field->data() + 1) != crc32_update(0, stored_bytes)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(field->data() + 5), field->size() - 5);
}

// The entry's name in UTF-8, read as the common extractors read it: UTF-8 when flag bit 11 says so;
// else the Unicode Path field's name; else, from a Unix or macOS host (whose tools store the bytes of
// the local file name, UTF-8 nowadays, without setting the flag), the bytes themselves when they are
// valid UTF-8; else code page 437, the original ZIP encoding. Text that claims UTF-8 and is not gets
// U+FFFD for each bad sequence.
std::string decode_entry_name(std::string_view stored, std::uint16_t flags, std::uint8_t host,
                              std::span<const std::uint8_t> extra) {
  // The order matters: the flag wins even when a Unicode Path field exists, and the host is
  // consulted only when both are absent. The first two branches repair bad UTF-8; the third takes
  // the bytes only if they need no repair, and otherwise falls through to code page 437.
  if ((flags & kUtf8Flag) != 0) return sanitize_utf8(stored);
  if (const auto unicode = unicode_path_name(extra, stored)) return sanitize_utf8(*unicode);
  if ((host == kHostUnix || host == kHostOsx) && is_valid_utf8(stored)) return std::string(stored);
  return cp437_to_utf8(stored);
}

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // The cast comes first because char may be signed; a negative value would pass the test below
    // and never reach the table. Byte 0x80 uses table index 0, giving U+00C7, written as C3 87.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      append_utf8(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

bool is_enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // A drive prefix is refused even without a slash after it, so "C:x" fails, while "ab:c" passes
  // because its colon is not the second character.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  // Counts how many folders below the top the walk stands. "a/b/../c" goes 1, 2, 1, 2 and passes.
  // Testing at each step matters: "../a" would end at 0 although it left the top on the way.
  int depth = 0;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator. substr() accepts that and gives an
  // empty part, which leaves the depth alone, so "a/" is treated like "a".
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::optional<std::string> extraction_path(std::string_view name) {
  // With backslashes refused here, this walk and the one in is_enclosed_name() split the name at
  // the same places. That is what guarantees a component to take back for each "..".
  if (!is_enclosed_name(name) || name.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      parts.pop_back();  // cannot be empty: the name is enclosed
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Joins what is left with single slashes, so "a//./b/../c/" becomes "a/c". The kept parts are
  // views into `name`, which is why the result is built as a string of its own.
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string display_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Without the cast, the bytes of a non-ASCII character would be negative where char is signed
    // and would turn into "?". Each replaced byte gives one "?", so a line break in a name cannot
    // split a message.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string entry_sentence(const char* before, std::string_view name, const char* after) {
  return std::string(before) + display_name(name) + after;
}

// Only reinterprets the characters as bytes. Nothing is copied, so the string behind the view must
// outlive the Archive; a temporary string will not do.
Result<Archive> Archive::open(std::string_view bytes) {
  return open(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Archive> Archive::open(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  const std::uint8_t* const base = bytes.data();
  // Needed before the search below, which subtracts the end record's size from an unsigned number.
  if (size < kEndSize) return fail(kNoEndRecord);

  // The end record is the last 22 bytes plus a comment of at most 65,535 bytes; take the last signature
  // whose comment fits inside the archive.
  std::optional<std::size_t> end_pos;
  const std::size_t lowest = size - kEndSize > 0xFFFF ? size - kEndSize - 0xFFFF : 0;
  // The decrement sits in the condition so that the unsigned position can reach 0. For a 100-byte
  // archive the body runs from 78 down to 0. The signature alone is not enough, as a comment may
  // contain the same four bytes; the comment length has to fit too.
  for (std::size_t pos = size - kEndSize + 1; pos-- > lowest;) {
    if (le32(base + pos) == kEndSignature && pos + kEndSize + le16(base + pos + 20) <= size) {
      end_pos = pos;
      break;
    }
  }
  if (!end_pos) return fail(kNoEndRecord);
  const std::uint8_t* end = base + *end_pos;
  std::uint64_t this_disk = le16(end + 4);
  std::uint64_t directory_disk = le16(end + 6);
  std::uint64_t entries_on_disk = le16(end + 8);
  std::uint64_t total_entries = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12);
  std::uint64_t directory_offset = le32(end + 16);
  // The directory must end at or before this point. It starts as the end record's position and
  // moves back to the ZIP64 end record when there is one.
  std::size_t records_start = *end_pos;

  if (*end_pos >= kZip64LocatorSize && le32(end - kZip64LocatorSize) == kZip64LocatorSignature) {
    const std::uint8_t* locator = end - kZip64LocatorSize;
    const std::uint64_t zip64_pos = le64(locator + 8);
    const std::size_t locator_pos = *end_pos - kZip64LocatorSize;
    // The ZIP64 end record has to lie wholly in front of its locator. Testing the position before
    // subtracting keeps the difference from wrapping; with the locator at 500, the last accepted
    // position is 444.
    if (le32(locator + 16) > 1 || zip64_pos > locator_pos || locator_pos - zip64_pos < kZip64EndSize) {
      return fail(kBadZip64);
    }
    const std::uint8_t* z = base + zip64_pos;
    if (le32(z) != kZip64EndSignature) return fail(kBadZip64);
    // When a ZIP64 record is present, all six values are taken from it, not just the ones that
    // overflowed in the end record. The shared checks below then apply to either source.
    this_disk = le32(z + 16);
    directory_disk = le32(z + 20);
    entries_on_disk = le64(z + 24);
    total_entries = le64(z + 32);
    directory_size = le64(z + 40);
    directory_offset = le64(z + 48);
    records_start = static_cast<std::size_t>(zip64_pos);
  }
  if (this_disk != directory_disk || entries_on_disk != total_entries) return fail(kMultiDisk);
  // Written as a subtraction after a comparison because offset + size could wrap in 64 bits. With
  // records starting at 100 and the directory at 40, the size may be at most 60.
  if (directory_offset > records_start || directory_size > records_start - directory_offset) {
    return fail(kBadDirectory);
  }
  // Every record takes at least 46 bytes, so a count the directory cannot hold is refused before any
  // memory is reserved for it.
  if (total_entries > directory_size / kCentralSize) return fail(kBadDirectory);

  Archive archive(bytes);
  archive.entries_.reserve(static_cast<std::size_t>(total_entries));
  const std::uint8_t* p = base + directory_offset;
  const std::uint8_t* const directory_end = p + directory_size;
  for (std::uint64_t i = 0; i < total_entries; ++i) {
    // The fixed 46 bytes must be present before any field is read, including the signature. The
    // pointer difference is not negative, since `p` advances only over records that were checked
    // to fit.
    if (static_cast<std::size_t>(directory_end - p) < kCentralSize || le32(p) != kCentralSignature) {
      return fail(kBadDirectory);
    }
    const std::uint16_t made_by = le16(p + 4);
    EntryInfo info;
    info.flags = le16(p + 8);
    info.method = le16(p + 10);
    info.crc32 = le32(p + 16);
    info.compressed_size = le32(p + 20);
    info.uncompressed_size = le32(p + 24);
    const std::size_t name_len = le16(p + 28);
    const std::size_t extra_len = le16(p + 30);
    const std::size_t comment_len = le16(p + 32);
    const std::uint32_t disk_start = le16(p + 34);
    const std::uint32_t external = le32(p + 38);
    info.local_header_offset = le32(p + 42);
    // Second bounds check, now with the three variable lengths. They are 16-bit values, so the sum
    // is small and cannot overflow; it must pass before the name and extra views are made.
    if (static_cast<std::size_t>(directory_end - p) < kCentralSize + name_len + extra_len + comment_len) {
      return fail(kBadDirectory);
    }
    const std::string_view raw_name(reinterpret_cast<const char*>(p + kCentralSize), name_len);
    const std::span<const std::uint8_t> extra(p + kCentralSize + name_len, extra_len);

    // ZIP64: each field that the record sets to all ones follows in the 0x0001 extra field, in order.
    const bool need_usize = info.uncompressed_size == 0xFFFFFFFF;
    const bool need_csize = info.compressed_size == 0xFFFFFFFF;
    const bool need_offset = info.local_header_offset == 0xFFFFFFFF;
    const bool need_disk = disk_start == 0xFFFF;
    if (need_usize || need_csize || need_offset || need_disk) {
      const auto zip64 = find_extra_field(extra, kZip64ExtraId);
      // Counts just the fields that are saturated. With the uncompressed size and the offset at
      // all ones, 16 bytes are needed: the size at 0 and the offset at 8, since the compressed
      // size is skipped and leaves no gap.
      const std::size_t wanted = 8 * (need_usize + need_csize + need_offset) + 4 * need_disk;
      if (!zip64 || zip64->size() < wanted) return fail(kBadZip64);
      const std::uint8_t* f = zip64->data();
      if (need_usize) info.uncompressed_size = le64(f), f += 8;
      if (need_csize) info.compressed_size = le64(f), f += 8;
      if (need_offset) info.local_header_offset = le64(f), f += 8;
      // The 32-bit disk number comes last, so it is read only after `f` has passed the 64-bit
      // values. An entry that starts on any disk but 0 is refused, in both forms of the record.
      if (need_disk && le32(f) != 0) return fail(kMultiDisk);
    } else if (disk_start != 0) {
      return fail(kMultiDisk);
    }

    const auto host = static_cast<std::uint8_t>(made_by >> 8);
    info.name = decode_entry_name(raw_name, info.flags, host, extra);
    // Zero attributes leave the mode unset, so "no mode recorded" differs from a mode of 0. For
    // example, 0x81A40000 >> 16 is 0x81A4, octal 100644: a regular file with mode 644.
    if (host == kHostUnix && external != 0) info.unix_mode = external >> 16;
    const std::uint32_t type = info.unix_mode ? (*info.unix_mode & S_IFMT) : 0;
    info.is_symlink = type == S_IFLNK;
    // Bit 0x10 is the DOS folder attribute. It counts only for hosts that write DOS attributes.
    const bool dos_dir =
        (host == kHostDos || host == kHostNtfs || host == kHostVfat) && (external & 0x10) != 0;
    info.is_dir = (!info.name.empty() && info.name.back() == '/') || type == S_IFDIR || dos_dir;
    info.encrypted = (info.flags & 0x0001) != 0;
    info.enclosed = is_enclosed_name(info.name);
    archive.entries_.push_back(std::move(info));
    p += kCentralSize + name_len + extra_len + comment_len;
  }
  return archive;
}

// Returns a view of the compressed bytes without decoding anything. The index is checked by at(),
// which throws for one out of range instead of returning a failure.
Result<std::span<const std::uint8_t>> Archive::entry_data(std::size_t index) const {
  const EntryInfo& info = entries_.at(index);
  const std::size_t size = bytes_.size();
  const std::uint8_t* base = bytes_.data();
  const auto bad_header = [&] {
    return fail(entry_sentence("The plugin archive is damaged: the local header of ", info.name,
                               " is missing or invalid."));
  };
  // The offset is compared first so that the subtraction cannot wrap; a header needs 30 bytes from
  // there.
  if (info.local_header_offset > size || size - info.local_header_offset < kLocalSize) return bad_header();
  const std::uint8_t* local = base + info.local_header_offset;
  if (le32(local) != kLocalSignature) return bad_header();
  const std::uint16_t local_flags = le16(local + 6);
  // Refused before the method: an encrypted entry's method is often a placeholder (99 for AES).
  if (info.encrypted || (local_flags & 0x0041) != 0 || (info.flags & 0x0040) != 0) {
    return fail(
        entry_sentence("The plugin archive entry ", info.name, " is encrypted, which is not supported."));
  }
  if (!is_supported_method(info.method)) {
    return fail(entry_sentence("The plugin archive entry ", info.name, " uses compression method ") +
                std::to_string(info.method) + ", which is not supported.");
  }
  // The name and extra lengths are read from the local header, since its extra block may differ in
  // size from the central one. With an offset of 100, a 5-byte name and 9 extra bytes, the data
  // starts at 144.
  const std::uint64_t data_start =
      info.local_header_offset + kLocalSize + le16(local + 26) + le16(local + 28);
  if (data_start > size || info.compressed_size > size - data_start) return bad_header();
  return bytes_.subspan(static_cast<std::size_t>(data_start), static_cast<std::size_t>(info.compressed_size));
}

Result<EntryReader> Archive::open_entry(std::size_t index) const {
  auto data = entry_data(index);
  if (!data) return data.failure();
  const EntryInfo& info = entries_.at(index);
  auto decoder = make_decoder(info, *data);
  if (!decoder) return fail(undecodable_sentence(info.name));
  return EntryReader(info, std::move(decoder));
}

Result<std::vector<std::uint8_t>> Archive::read_entry(std::size_t index, std::uint64_t max_bytes) const {
  auto data = entry_data(index);
  if (!data) return data.failure();
  const EntryInfo& info = entries_.at(index);
  // Tested before the buffer is allocated, because the declared size comes from the archive. The
  // second limit also ensures that the conversion to size_t loses nothing.
  if (info.uncompressed_size > max_bytes || info.uncompressed_size > SIZE_MAX / 2) {
    return fail(entry_sentence("The plugin archive entry ", info.name, " is too large to read into memory."));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(info.uncompressed_size));
  if (info.method == kDeflate && info.uncompressed_size <= kWholeDeflateLimit) {
    // The one-pass route bypasses EntryReader, so it has to compare the CRC-32 itself. Invalid
    // deflate data and a wrong checksum give the same sentence here.
    if (!inflate_whole(*data, out) || crc32_update(0, out) != info.crc32)
      return fail(size_sentence(info.name));
    return out;
  }
  auto decoder = make_decoder(info, *data);
  if (!decoder) return fail(undecodable_sentence(info.name));
  EntryReader reader(info, std::move(decoder));
  std::size_t filled = 0;
  std::array<std::uint8_t, 1> probe{};
  for (;;) {
    // Once the buffer is full, a one-byte probe takes its place: read() returns 0 for an empty
    // span without checking anything. The extra call makes the reader test the end of the stream
    // and the CRC-32, also for an entry of size 0.
    std::span<std::uint8_t> room = filled < out.size() ? std::span(out).subspan(filled) : std::span(probe);
    auto n = reader.read(room);
    if (!n) return n.failure();
    if (*n == 0) break;
    filled += *n;  // the reader never hands out more than the declared size, so this stays in `out`
  }
  return out;
}

std::string size_sentence(std::string_view name) {
  return entry_sentence("The plugin archive is damaged: ", name,
                        " does not match its recorded size or checksum.");
}

std::string undecodable_sentence(std::string_view name) {
  return entry_sentence("The plugin archive is damaged: ", name, " cannot be decompressed.");
}

EntryReader::EntryReader(EntryInfo info, std::unique_ptr<Decoder> decoder)
    : info_(std::move(info)), decoder_(std::move(decoder)) {}
// Defined here and not in the header, where Decoder is only declared: destroying or moving the
// unique_ptr needs the complete type.
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

// Size and checksum are judged only on the call after the last byte, so a caller must read until
// it gets 0. Stopping at the declared size would leave the data unverified.
Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return std::size_t{0};
  const std::uint64_t remaining = info_.uncompressed_size - produced_;
  if (remaining == 0) {
    // Declared size reached: the stream must end here, not hand out a single byte more.
    std::array<std::uint8_t, 1> probe{};
    const auto extra = decoder_->decode(probe);
    if (!extra) return fail(undecodable_sentence(info_.name));
    if (*extra != 0 || crc_ != info_.crc32) return fail(size_sentence(info_.name));
    done_ = true;
    return std::size_t{0};
  }
  // Asks for no more than the declared remainder. With 10 bytes left and a 4096-byte buffer the
  // decoder gets room for 10, and any surplus shows up in the probe of the next call.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining));
  const auto n = decoder_->decode(out.first(want));
  if (!n) return fail(undecodable_sentence(info_.name));
  if (*n == 0) return fail(size_sentence(info_.name));  // ended short of the declared size
  // Count and checksum move together, over exactly the bytes handed out, so the result does not
  // depend on how the caller sizes its buffers.
  produced_ += *n;
  crc_ = crc32_update(crc_, out.first(*n));
  return *n;
}

}  // namespace hub::zip
