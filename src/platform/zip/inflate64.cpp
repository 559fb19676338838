/*
 * Decodes a deflate or Deflate64 stream piece by piece, as a state machine that can pause whenever
 * the caller's buffer is full. inflate() drives it: a header state reads the next block header and
 * builds its Huffman tables, then either stored bytes are copied or symbols are decoded into
 * literals and back-references. Every output byte passes through emit(), which also records it in
 * the circular window that later back-references read. The position, bit buffer, tables and any
 * partly finished copy live in the object, so each call continues where the last one stopped. Any
 * invalid or truncated input moves it to the failed state for good.
 */
#include "platform/zip/inflate64.h"

#include <algorithm>
#include <cstring>

namespace hub::zip {

namespace {

constexpr int kMaxBits = 15;
// Wraps window positions by masking, which works only because the window's size, 65536, is a power
// of two.
constexpr std::size_t kWindowMask = 65535;

// Length codes 257..285. Deflate64 gives the last code 16 extra bits on a base of 3 instead of the fixed
// length 258.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 0..31; deflate stops at 29, Deflate64 adds 30 and 31 for its 64 KiB window.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the lengths of its code-length codes. Entries at the
// end that are not sent stay 0, meaning unused.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

Inflater::Inflater(std::span<const std::uint8_t> input, Format format) : input_(input), format_(format) {}

// Makes at least n bits available, the earliest in the lowest positions. Callers ask for at most
// 16, so the 64-bit buffer cannot overflow.
bool Inflater::need(unsigned n) {
  // The buffer is filled a byte at a time, so fewer than 8 bits stay buffered between reads; a stored
  // block can then start on the next whole byte of the input.
  while (bit_count_ < n) {
    if (pos_ >= input_.size()) return false;
    bit_buffer_ |= static_cast<std::uint64_t>(input_[pos_++]) << bit_count_;
    bit_count_ += 8;
  }
  return true;
}

// Takes n bits, first bit lowest. With n = 0 it succeeds with value 0 and reads no input, so codes
// without extra bits need no special case.
bool Inflater::bits(unsigned n, std::uint32_t& value) {
  if (!need(n)) return false;
  value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << n) - 1));
  bit_buffer_ >>= n;
  bit_count_ -= n;
  return true;
}

// Canonical Huffman decoding, one bit at a time: codes of each length are consecutive integers.
bool Inflater::decode(const Huffman& h, int& symbol) {
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    std::uint32_t bit = 0;
    if (!bits(1, bit)) return false;
    code |= static_cast<int>(bit);
    const int count = h.count[len];
    // `first` is the lowest code of this length and `index` is where its symbols start. With
    // lengths {2, 1, 2}, the symbol table is {1, 0, 2}. Bits 1, 0 give code 1 at length 1, where 1
    // - 1 is not below 0; then first = 2, index = 1 and code = 2, so 2 - 2 < 2 picks symbol[1],
    // which is 0.
    if (code - count < first) {
      symbol = h.symbol[index + (code - first)];
      return true;
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return false;  // a code that the table does not assign
}

// Builds the counts per length and the symbols sorted by length, then by value, as decode()
// expects. Incomplete codes are accepted; decode() fails if the input uses an unassigned one.
bool Inflater::build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
  if (h.count[0] == n) return true;  // no codes: any use of the table fails in decode()
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    // `left` counts the codes still free at this length: each free prefix doubles with one more
    // bit, then the codes used here are taken away.
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  std::array<std::uint16_t, kMaxBits + 1> offsets{};
  for (int len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + h.count[len];
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != 0) h.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  return true;
}

bool Inflater::read_dynamic_tables() {
  std::uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!bits(5, hlit) || !bits(5, hdist) || !bits(4, hclen)) return false;
  const int literals = static_cast<int>(hlit) + 257;
  const int distances = static_cast<int>(hdist) + 1;
  const int max_distances = format_ == Format::deflate64 ? 32 : 30;
  // The 5-bit field could give up to 288 literal codes. This limit also keeps both sets of lengths
  // within the 286 + 32 array below.
  if (literals > 286 || distances > max_distances) return false;

  std::array<std::uint8_t, 19> code_lengths{};
  for (std::uint32_t i = 0; i < hclen + 4; ++i) {
    std::uint32_t len = 0;
    if (!bits(3, len)) return false;
    code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(len);
  }
  Huffman lencode;
  if (!build(lencode, code_lengths.data(), 19)) return false;

  std::array<std::uint8_t, 286 + 32> lengths{};
  int index = 0;
  // Literal and distance lengths form one sequence, so a repeat may run across the boundary
  // between them.
  while (index < literals + distances) {
    int symbol = 0;
    if (!decode(lencode, symbol)) return false;
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t repeat = 0;
    if (symbol == 16) {
      if (index == 0) return false;
      value = lengths[index - 1];
      if (!bits(2, repeat)) return false;
      repeat += 3;
    } else if (symbol == 17) {
      if (!bits(3, repeat)) return false;
      repeat += 3;
    } else {
      if (!bits(7, repeat)) return false;
      repeat += 11;
    }
    // Checked before writing, since a repeat of up to 138 could otherwise run past the end of the
    // lengths.
    if (index + static_cast<int>(repeat) > literals + distances) return false;
    while (repeat-- > 0) lengths[index++] = value;
  }
  if (lengths[256] == 0) return false;  // a block must be able to end
  return build(literal_, lengths.data(), literals) && build(distance_, lengths.data() + literals, distances);
}

bool Inflater::read_header() {
  std::uint32_t last = 0, type = 0;
  if (!bits(1, last) || !bits(2, type)) return false;
  final_block_ = last != 0;
  if (type == 0) {
    // Drops the rest of the current byte. Fewer than 8 bits are buffered here, so pos_ already
    // points at the next whole byte.
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (input_.size() - pos_ < 4) return false;
    const std::uint32_t len = input_[pos_] | (input_[pos_ + 1] << 8);
    const std::uint32_t nlen = input_[pos_ + 2] | (input_[pos_ + 3] << 8);
    pos_ += 4;
    // The length is followed by its complement: 5 arrives as 05 00 FA FF. The mask removes the
    // high bits that ~ sets in 32 bits.
    if (len != (~nlen & 0xffffu)) return false;
    stored_left_ = len;
    state_ = State::stored;
    return true;
  }
  if (type == 1) {
    std::array<std::uint8_t, 288 + 32> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
    std::fill(lengths.begin() + 288, lengths.end(), 5);
    // These fixed lengths also give codes to symbols 286 and 287 and to distances 30 and 31;
    // inflate() rejects the ones the format does not allow.
    build(literal_, lengths.data(), 288);
    build(distance_, lengths.data() + 288, 32);
    state_ = State::codes;
    return true;
  }
  if (type == 2) {
    if (!read_dynamic_tables()) return false;
    state_ = State::codes;
    return true;
  }
  return false;
}

void Inflater::emit(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& produced) {
  out[produced++] = byte;
  window_[window_pos_] = byte;
  window_pos_ = (window_pos_ + 1) & kWindowMask;
  ++total_out_;
}

std::optional<std::size_t> Inflater::inflate(std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  while (produced < out.size()) {
    switch (state_) {
      case State::failed:
        return std::nullopt;
      case State::done:
        return produced;
      case State::header:
        if (!read_header()) {
          state_ = State::failed;
          return std::nullopt;
        }
        break;
      case State::stored: {
        if (stored_left_ == 0) {
          state_ = final_block_ ? State::done : State::header;
          break;
        }
        const std::size_t n =
            std::min<std::size_t>({stored_left_, out.size() - produced, input_.size() - pos_});
        // Bytes are still owed and the output has room, so zero here means that the input ran out.
        if (n == 0) {
          state_ = State::failed;
          return std::nullopt;
        }
        for (std::size_t i = 0; i < n; ++i) emit(input_[pos_ + i], out, produced);
        pos_ += n;
        stored_left_ -= static_cast<std::uint32_t>(n);
        break;
      }
      case State::codes: {
        int symbol = 0;
        if (!decode(literal_, symbol)) {
          state_ = State::failed;
          return std::nullopt;
        }
        if (symbol < 256) {
          emit(static_cast<std::uint8_t>(symbol), out, produced);
          break;
        }
        if (symbol == 256) {
          state_ = final_block_ ? State::done : State::header;
          break;
        }
        const int code = symbol - 257;
        if (code >= 29) {
          state_ = State::failed;
          return std::nullopt;
        }
        std::uint32_t extra = 0;
        std::uint32_t length = 0;
        if (code == 28 && format_ == Format::deflate64) {
          if (!bits(16, extra)) {
            state_ = State::failed;
            return std::nullopt;
          }
          length = 3 + extra;
        } else {
          // Symbol 265 is code 8: base 11 plus one extra bit, so length 11 or 12. These bits come
          // before the distance code and must be read first.
          if (!bits(kLengthExtra[code], extra)) {
            state_ = State::failed;
            return std::nullopt;
          }
          length = kLengthBase[code] + extra;
        }
        int dist_symbol = 0;
        const int max_distance_symbol = format_ == Format::deflate64 ? 31 : 29;
        if (!decode(distance_, dist_symbol) || dist_symbol > max_distance_symbol ||
            !bits(kDistanceExtra[dist_symbol], extra)) {
          state_ = State::failed;
          return std::nullopt;
        }
        const std::uint32_t distance = kDistanceBase[dist_symbol] + extra;
        if (distance > total_out_) {  // reaches before the start of the data
          state_ = State::failed;
          return std::nullopt;
        }
        copy_length_ = length;
        copy_distance_ = distance;
        state_ = State::copy;
        break;
      }
      case State::copy: {
        while (copy_length_ > 0 && produced < out.size()) {
          // Copied byte by byte because source and target may overlap: distance 1 repeats the last
          // byte. At distance 65536 the masked index is window_pos_ itself, the oldest byte, read
          // before emit() overwrites it.
          emit(window_[(window_pos_ - copy_distance_) & kWindowMask], out, produced);
          --copy_length_;
        }
        if (copy_length_ == 0) state_ = State::codes;
        break;
      }
    }
  }
  return produced;
}

}  // namespace hub::zip
