// A small streaming inflater for Deflate64 (method 9), which no library of the distribution decodes.
// It also decodes plain deflate, which lets the tests hold it against zlib. One thread at a time; it reads
// the compressed bytes in place and keeps only its 64 KiB window. It must never read past its input or
// copy from before the start of the output: such data is reported as invalid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hub::zip {

class Inflater {
 public:
  enum class Format { deflate, deflate64 };

  // `input` must outlive the inflater.
  Inflater(std::span<const std::uint8_t> input, Format format);

  // Decodes up to out.size() bytes (out not empty). Returns the count written, 0 once the final block has
  // ended, none when the data is invalid or truncated (and again on every later call).
  std::optional<std::size_t> inflate(std::span<std::uint8_t> out);

 private:
  struct Huffman {
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 288> symbol{};
  };
  enum class State { header, stored, codes, copy, done, failed };

  bool need(unsigned bits);
  bool bits(unsigned n, std::uint32_t& value);
  bool decode(const Huffman& h, int& symbol);
  static bool build(Huffman& h, const std::uint8_t* lengths, int n);
  bool read_header();
  bool read_dynamic_tables();
  void emit(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& produced);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  Format format_;
  State state_ = State::header;
  bool final_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_length_ = 0;
  std::uint32_t copy_distance_ = 0;
  std::uint64_t total_out_ = 0;
  Huffman literal_;
  Huffman distance_;
  std::array<std::uint8_t, 65536> window_{};
  std::size_t window_pos_ = 0;
};

}  // namespace hub::zip
