// The decoders behind EntryReader, one per compression method; internal to the ZIP reader. Each reads its
// compressed bytes in place from the archive and runs on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/zip/zip.h"

namespace hub::zip {

class EntryReader::Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes at least one byte unless the stream has ended (0); none when the data is invalid.
  virtual std::optional<std::size_t> decode(std::span<std::uint8_t> out) = 0;
};

// True for the methods that make_decoder() knows.
bool is_supported_method(std::uint16_t method);

// A decoder for `info.method` over `data`, or none when it cannot be set up (unknown method, invalid
// method header such as LZMA properties, or no memory for the library's state).
std::unique_ptr<EntryReader::Decoder> make_decoder(const EntryInfo& info, std::span<const std::uint8_t> data);

// Decodes a whole raw deflate stream into `out` with libdeflate. True when it decoded exactly out.size()
// bytes; false for invalid data and for data that is longer or shorter.
bool inflate_whole(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// CRC-32 as ZIP records it, continued from `crc`.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace hub::zip
