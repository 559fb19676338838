// A small ZIP writer for test fixtures: every method that can be encoded here (stored, deflate, bzip2,
// LZMA with or without end marker, XZ, Zstandard) and the hostile shapes the reader must refuse (any name,
// links and other Unix file types, wrong sizes or CRC, the encrypted flag, unknown methods, ZIP64 records,
// many entries). Deflate64 has no encoder here; the tests make those fixtures with 7-Zip
// (support/seven_zip.h). The demo archives of the build and the demo site use it too, so it depends on
// nothing of the tests. Single-threaded per writer; the output depends only on the entries, so the same
// entries give the same bytes. Throws std::runtime_error when a library fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::test {

struct ZipEntry {
  std::string name;  // written byte for byte
  std::string data;  // the decoded contents
  std::uint16_t method = 8;
  int level = 6;
  bool utf8 = false;                            // general-purpose flag bit 11
  std::optional<std::uint32_t> unix_mode;       // made on Unix, external attributes = mode << 16
  std::optional<std::uint32_t> dos_attributes;  // made on DOS with these external attributes
  bool lzma_end_marker = true;                  // LZMA: write the end marker (flag bit 1)
  std::optional<std::uint8_t> host;             // "version made by" host byte in place of the one above
  std::string extra;                            // further extra fields (id, length, data), both headers

  // Hostile shapes; each leaves the rest of the entry well formed.
  bool encrypted = false;                     // flag bit 0 set, data left as it is
  std::optional<std::string> payload;         // compressed bytes written as they are
  std::optional<std::uint32_t> crc;           // recorded CRC-32, both headers
  std::optional<std::uint64_t> central_size;  // recorded uncompressed size, central directory
  std::optional<std::uint64_t> local_size;    // recorded uncompressed size, local header
  std::optional<std::uint64_t> central_compressed_size;
  bool zip64 = false;            // sizes and offset through the ZIP64 extra field
  bool data_descriptor = false;  // flag bit 3: zeros in the local header, a descriptor after the data
};

struct ZipOptions {
  bool zip64_end = false;  // ZIP64 end record and locator, with the 32-bit fields all ones
  std::string comment;
};

// `data` compressed as a ZIP entry of `method` stores it (LZMA with its 9-byte ZIP header).
std::string zip_compress(std::uint16_t method, std::string_view data, int level = 6,
                         bool lzma_end_marker = true);
std::uint32_t zip_crc32(std::string_view data);

class ZipWriter {
 public:
  ZipWriter& add(ZipEntry entry);
  ZipWriter& file(std::string name, std::string data, std::uint16_t method = 8);
  ZipWriter& folder(std::string name);  // the name should end in "/"
  // The whole archive.
  std::string finish(const ZipOptions& options = {}) const;

 private:
  struct Prepared {
    ZipEntry entry;
    std::string payload;
    std::uint32_t crc = 0;
  };
  std::vector<Prepared> entries_;
};

// Deterministic bytes that compress about as well as program code (a mix of repeated instruction-like
// runs, small integers, text and noise). Same seed, same bytes.
std::string binary_like_bytes(std::size_t size, std::uint64_t seed);

}  // namespace hub::test
