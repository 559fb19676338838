/*
 * Builds a ZIP archive in memory. add() compresses an entry and computes its CRC at once, keeping
 * both in entries_ beside the entry; file() and folder() only fill in a ZipEntry and go through
 * add(). finish() walks entries_ in insertion order, writing local headers and payloads to one
 * string and the matching central records to another, then joins them and appends the end records.
 * It is const and leaves entries_ alone, so it can be called again with other options.
 * binary_like_bytes() stands apart and generates repeatable sample data.
 */
#include "zip_writer/zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace hub::test {

namespace {

// Low byte first, as ZIP stores its integers: 0x5821 becomes the bytes 21 58. Bits above the low
// 16 are dropped. put32 and put64 are built on this, so the byte order is decided here.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Negative window bits give a bare deflate stream with no zlib header or trailer, which is what a
// ZIP entry holds. The level is not clamped, so one that zlib rejects throws.
std::string deflate_raw(std::string_view data, int level) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives room for the worst case, so a single Z_FINISH call must reach Z_STREAM_END;
  // any other result is treated as failure.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  // total_out is read while the stream is still live, and deflateEnd runs before the throw so that
  // a failure does not leak zlib's state.
  out.resize(s.total_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string bzip2(std::string_view data, int level) {
  // Worst-case room for bzip2: the input plus 1% plus 600 bytes, so 1000 bytes get 1610. The call
  // takes size as the capacity and overwrites it with the length produced, which the resize below
  // uses.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  const int rc =
      BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), std::clamp(level, 1, 9), 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

// Drains an encoder that the caller has already initialised, and takes over its cleanup: lzma_end
// runs on success and on error, so callers must not end the stream again.
std::string lzma_run(lzma_stream& s, std::string_view data) {
  std::string out;
  std::array<std::uint8_t, 65536> buf{};
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  for (;;) {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    // Append before looking at rc, because the call that returns LZMA_STREAM_END can also deliver
    // bytes. An output of 100000 bytes could arrive as 65536 and then 34464.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s.avail_out);
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) {
      lzma_end(&s);
      throw std::runtime_error("lzma encoding failed");
    }
  }
  lzma_end(&s);
  return out;
}

std::string lzma_zip(std::string_view data, int level, bool end_marker) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(std::clamp(level, 0, 9)))) {
    throw std::runtime_error("lzma preset failed");
  }
  options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  options.ext_size_low = static_cast<std::uint32_t>(data.size());
  options.ext_size_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(data.size()) >> 32);
  // liblzma reads filters until it meets LZMA_VLI_UNKNOWN, so the second element is a required
  // terminator.
  std::array<lzma_filter, 2> filters = {lzma_filter{LZMA_FILTER_LZMA1EXT, &options},
                                        lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters.data()) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed");
  std::string out;
  out += static_cast<char>(9);  // the version of the LZMA SDK that 7-Zip records, 9.20
  out += static_cast<char>(20);
  // Length of the properties that follow: one packed byte and a four-byte dictionary size. With
  // lc=3, lp=0, pb=2 the packed byte is (2 * 5 + 0) * 9 + 3 = 93.
  put16(out, 5);
  out += static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc);
  put32(out, options.dict_size);
  return out + lzma_run(s, data);
}

// Unlike lzma_zip, this yields a complete .xz container with its own headers and CRC64, so no
// ZIP-specific prefix is added.
std::string xz(std::string_view data, int level) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&s, static_cast<std::uint32_t>(std::clamp(level, 0, 9)), LZMA_CHECK_CRC64) !=
      LZMA_OK) {
    throw std::runtime_error("lzma_easy_encoder failed");
  }
  return lzma_run(s, data);
}

std::string zstd(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

// The method is tested before zip64 because the newer methods need a higher version than ZIP64
// does: an LZMA entry with zip64 set reports 63, not 45.
std::uint16_t version_needed(const ZipEntry& e) {
  if (e.method == 14 || e.method == 93 || e.method == 95) return 63;
  if (e.method == 12) return 46;
  if (e.zip64) return 45;
  return 20;
}

}  // namespace

// zlib takes a 32-bit length, so larger input is fed in pieces of at most 1 GiB with the running
// CRC carried across. Empty input gives 0.
std::uint32_t zip_crc32(std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Method numbers without an encoder throw. An entry can still use such a number by supplying its
// own payload, since add() then skips this call.
std::string zip_compress(std::uint16_t method, std::string_view data, int level, bool lzma_end_marker) {
  switch (method) {
    case 0:
      return std::string(data);
    case 8:
      return deflate_raw(data, level);
    case 12:
      return bzip2(data, level);
    case 14:
      return lzma_zip(data, level, lzma_end_marker);
    case 93:
      return zstd(data, level);
    case 95:
      return xz(data, level);
    default:
      throw std::runtime_error("no encoder for method " + std::to_string(method) + "; give a payload");
  }
}

// Payload and CRC are worked out before entry is moved from. If compression throws, nothing has
// been appended and the writer keeps its earlier entries. The CRC covers entry.data even when a
// ready-made payload is given, unless entry.crc overrides it.
ZipWriter& ZipWriter::add(ZipEntry entry) {
  Prepared p;
  p.payload = entry.payload ? *entry.payload
                            : zip_compress(entry.method, entry.data, entry.level, entry.lzma_end_marker);
  p.crc = entry.crc ? *entry.crc : zip_crc32(entry.data);
  p.entry = std::move(entry);
  entries_.push_back(std::move(p));
  return *this;
}

ZipWriter& ZipWriter::file(std::string name, std::string data, std::uint16_t method) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return add(std::move(e));
}

// Stored with no data, so the payload is empty and the CRC is 0. 0x10 is the DOS directory
// attribute; the name is used as given, with no slash added.
ZipWriter& ZipWriter::folder(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.method = 0;
  e.dos_attributes = 0x10;
  return add(std::move(e));
}

std::string ZipWriter::finish(const ZipOptions& options) const {
  std::string out;
  std::string central;
  for (const Prepared& p : entries_) {
    const ZipEntry& e = p.entry;
    // Taken before the local header is written, since the central record must point at the
    // header's first byte.
    const std::uint64_t offset = out.size();
    const std::uint64_t csize = p.payload.size();
    const std::uint64_t usize = e.data.size();
    // Overrides change only the recorded numbers, never the bytes written. Local and central sizes
    // are separate so that the two headers can disagree.
    const std::uint64_t local_usize = e.local_size.value_or(usize);
    const std::uint64_t central_usize = e.central_size.value_or(usize);
    const std::uint64_t central_csize = e.central_compressed_size.value_or(csize);
    std::uint16_t flags = 0;
    if (e.encrypted) flags |= 0x0001;
    // The end-marker bit is set only when the LZMA data was encoded here; with a supplied payload
    // it stays clear.
    if (e.method == 14 && e.lzma_end_marker && !e.payload) flags |= 0x0002;
    if (e.data_descriptor) flags |= 0x0008;
    if (e.utf8) flags |= 0x0800;
    // 0xFFFFFFFF in a 32-bit field means "look in the ZIP64 extra", so a value equal to it must
    // move there too. The recorded central sizes are tested, so an override of 0x100000000
    // switches the entry to ZIP64 even when its data is tiny.
    const bool zip64 =
        e.zip64 || central_usize >= 0xFFFFFFFF || central_csize >= 0xFFFFFFFF || offset >= 0xFFFFFFFF;

    // Local header.
    put32(out, 0x04034b50);
    put16(out, version_needed(e));
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);       // time
    // DOS packing is (year - 1980) << 9 | month << 5 | day: 44 * 512 + 32 + 1 = 0x5821. A fixed
    // date keeps the output reproducible.
    put16(out, 0x5821);  // date: 2024-01-01
    std::string local_extra;
    if (e.data_descriptor) {
      put32(out, 0);
      put32(out, 0);
      put32(out, 0);
    } else {
      put32(out, p.crc);
      if (zip64) {
        put32(out, 0xFFFFFFFF);
        put32(out, 0xFFFFFFFF);
        put16(local_extra, 0x0001);
        // Two 8-byte values. The extra field puts the uncompressed size first, the reverse of the
        // header's own order.
        put16(local_extra, 16);
        put64(local_extra, local_usize);
        put64(local_extra, csize);
      } else {
        put32(out, static_cast<std::uint32_t>(csize));
        put32(out, static_cast<std::uint32_t>(local_usize));
      }
    }
    local_extra += e.extra;
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += e.name;
    out += local_extra;
    out += p.payload;
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, p.crc);
      put32(out, static_cast<std::uint32_t>(csize));
      put32(out, static_cast<std::uint32_t>(local_usize));
    }

    // Central record.
    std::uint32_t external = 0;
    std::uint16_t made_by = 20;
    // unix_mode wins if both attribute kinds are set. A mode of 0100644 (0x81A4) becomes external
    // attributes 0x81A40000, with host 3 in the high byte of made_by.
    if (e.unix_mode) {
      made_by = (3 << 8) | 63;
      external = *e.unix_mode << 16;
    } else if (e.dos_attributes) {
      external = *e.dos_attributes;
    }
    // Replaces only the host byte; the version byte and the external attributes stay as chosen
    // above, so host 0 with a Unix mode gives 0x003F.
    if (e.host) made_by = static_cast<std::uint16_t>((*e.host << 8) | (made_by & 0xFF));
    std::string central_extra;
    put32(central, 0x02014b50);
    put16(central, made_by);
    put16(central, version_needed(e));
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, p.crc);
    if (zip64) {
      put32(central, 0xFFFFFFFF);
      put32(central, 0xFFFFFFFF);
      put16(central_extra, 0x0001);
      // Three 8-byte values, all written whenever zip64 is set, to match the three header fields
      // that are filled with ones.
      put16(central_extra, 24);
      put64(central_extra, central_usize);
      put64(central_extra, central_csize);
      put64(central_extra, offset);
    } else {
      put32(central, static_cast<std::uint32_t>(central_csize));
      put32(central, static_cast<std::uint32_t>(central_usize));
    }
    central_extra += e.extra;
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(central_extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += central_extra;
  }

  // The directory starts where the last payload or descriptor ends. Offsets already stored in
  // central remain valid because it is appended after those bytes.
  const std::uint64_t directory_offset = out.size();
  out += central;
  const std::uint64_t count = entries_.size();
  const bool zip64_end = options.zip64_end || count >= 0xFFFF || directory_offset >= 0xFFFFFFFF;
  if (zip64_end) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44. The locator that follows
    // holds the record's own offset, which is why that was saved first.
    put64(out, 44);
    put16(out, (3 << 8) | 63);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  // Always written, even after the ZIP64 records. With no entries, no comment and no ZIP64 it is
  // the entire archive, 22 bytes.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  return out;
}

std::string binary_like_bytes(std::size_t size, std::uint64_t seed) {
  // A xorshift generator stays at zero once it gets there; the + 1 makes seed 0 start from state
  // 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // A small vocabulary of "instructions" reused with variations, as a compiler's output reuses its
  // idioms; the rest is literal data, small constants and noise.
  std::vector<std::string> vocabulary;
  // Words are 4 to 15 bytes long. The order of next() calls fixes the output for a seed, so
  // adding, removing or moving a draw changes the bytes generated.
  for (int i = 0; i < 512; ++i) {
    std::string word(4 + next() % 12, '\0');
    for (char& c : word) c = static_cast<char>(next());
    vocabulary.push_back(std::move(word));
  }
  static constexpr std::string_view kText[] = {"GetProcAddress", "LoadLibraryW", "VST3 plugin",
                                               "kernel32.dll",   "audio buffer", "sample rate",
                                               "parameter",      "bypass"};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    // The low four bits of r choose the kind of run: 7 in 16 a vocabulary word, 3 in 16 noise, 1
    // in 16 zeros, 1 in 16 text, 4 in 16 small values. Higher bits of the same draw supply the
    // details, so they do not depend on the bits that made the choice.
    const std::uint64_t r = next();
    switch (r % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6: {
        std::string word = vocabulary[(r >> 8) % vocabulary.size()];
        word[0] = static_cast<char>(r >> 20);  // an operand that varies
        out += word;
        break;
      }
      case 7:
      case 8:
      case 9:
        for (int i = 0; i < 8; ++i) out += static_cast<char>(next());
        break;
      case 10:
        // Between 1 and 24 zero bytes. This is the longest single append, so the 64 spare bytes
        // reserved above cover any overshoot.
        out.append(1 + (r >> 8) % 24, '\0');
        break;
      case 11:
        out += kText[(r >> 8) % std::size(kText)];
        break;
      default:
        // Takes the low four bits of each of the next four bytes of r: 0x443322110C selects this
        // case through its C and appends 1, 2, 3, 4.
        for (int i = 0; i < 4; ++i) out += static_cast<char>((r >> (8 * i + 8)) % 16);
        break;
    }
  }
  // The last run may pass the target, so it is cut: 99 bytes plus 24 zeros is trimmed back to 100.
  out.resize(size);
  return out;
}

}  // namespace hub::test
