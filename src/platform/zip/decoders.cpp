/*
 * Decompresses the data of one archive entry, either piece by piece or in a single call.
 * `make_decoder` picks a decoder by the entry's method and sets it up; its `decode` is then called
 * repeatedly, each call continuing where the last one stopped. A call returns how many bytes it
 * wrote, 0 at the end, and no value for data it cannot decode, so `out` must not be empty.
 * Decoders keep a view of the compressed bytes, which must outlive them. Checksums are not
 * compared here: `crc32_update` only computes them.
 */
#include "platform/zip/decoders.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/zip/inflate64.h"

namespace hub::zip {

namespace {

// XZ streams name their own dictionary size; a hostile one must not make the decoder allocate without
// bound.
constexpr std::uint64_t kXzMemoryLimit = 256ull << 20;
// Library calls take their sizes as unsigned int; feed them in slices well below that.
constexpr std::size_t kSlice = 1u << 30;

class StoredDecoder final : public EntryReader::Decoder {
 public:
  explicit StoredDecoder(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    // `memcpy` must not get a null pointer even for zero bytes, and an empty span may hold one.
    if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class ZlibDecoder final : public EntryReader::Decoder {
 public:
  explicit ZlibDecoder(std::span<const std::uint8_t> data) : data_(data) {}
  ~ZlibDecoder() override {
    // Stream state exists only after a successful `init()`, so a failed one leaves nothing to end.
    if (ready_) inflateEnd(&stream_);
  }
  bool init() {
    // The negative window size selects raw deflate, which is how ZIP stores it: no zlib header and
    // no trailing checksum.
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    return ready_;
  }
  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    stream_.next_out = out.data();
    // The cap keeps the cast from cutting off high bits. A larger `out` is simply filled in part,
    // and the next call goes on.
    stream_.avail_out = static_cast<uInt>(std::min(out.size(), kSlice));
    // A call may use up input, such as a block header, without producing a byte. Returning 0 then
    // would look like the end, so the loop runs until there is output, the end or an error.
    while (stream_.next_out == out.data()) {
      const std::size_t in_left = data_.size() - pos_;
      const std::size_t give = std::min(in_left, kSlice);
      // zlib takes a non-const pointer but never writes through next_in.
      stream_.next_in = const_cast<Bytef*>(data_.data() + pos_);
      stream_.avail_in = static_cast<uInt>(give);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      // What zlib left over is still to be read: given 100 bytes with 30 left, the position moves
      // by 70.
      pos_ += give - stream_.avail_in;
      if (rc == Z_STREAM_END) {
        // Bytes written by this last call are still returned; the flag makes the next call return
        // 0.
        ended_ = true;
        break;
      }
      if (rc != Z_OK) return std::nullopt;  // invalid, or truncated (Z_BUF_ERROR without input)
    }
    return static_cast<std::size_t>(stream_.next_out - out.data());
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

class Deflate64Decoder final : public EntryReader::Decoder {
 public:
  // zlib's `inflate` does not read this variant, so the project's own `Inflater` does, and it
  // holds all the state between calls.
  explicit Deflate64Decoder(std::span<const std::uint8_t> data)
      : inflater_(data, Inflater::Format::deflate64) {}
  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override { return inflater_.inflate(out); }

 private:
  Inflater inflater_;
};

class Bzip2Decoder final : public EntryReader::Decoder {
 public:
  explicit Bzip2Decoder(std::span<const std::uint8_t> data) : data_(data) {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  bool init() {
    // The zeros mean no diagnostic output and the normal algorithm, not the slower one that saves
    // memory.
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    return ready_;
  }
  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    char* const begin = reinterpret_cast<char*>(out.data());
    stream_.next_out = begin;
    stream_.avail_out = static_cast<unsigned>(std::min(out.size(), kSlice));
    while (stream_.next_out == begin) {
      const std::size_t give = std::min(data_.size() - pos_, kSlice);
      // libbz2 takes a non-const pointer but never writes through next_in.
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data_.data() + pos_));
      stream_.avail_in = static_cast<unsigned>(give);
      const int rc = BZ2_bzDecompress(&stream_);
      pos_ += give - stream_.avail_in;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != BZ_OK) return std::nullopt;
      // libbz2 answers `BZ_OK` even when it has no input and can do nothing, where zlib reports an
      // error. Without this test a cut-off entry would loop forever.
      if (give == 0 && stream_.next_out == begin) return std::nullopt;  // truncated
    }
    return static_cast<std::size_t>(stream_.next_out - begin);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bz_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

// liblzma for both LZMA (raw LZMA1 after the ZIP header) and XZ.
class LzmaDecoder final : public EntryReader::Decoder {
 public:
  explicit LzmaDecoder(std::span<const std::uint8_t> data) : data_(data) {}
  // `lzma_end` accepts a stream that was only set to `LZMA_STREAM_INIT`, so no flag is needed for
  // a failed setup.
  ~LzmaDecoder() override { lzma_end(&stream_); }

  // Going over the memory limit surfaces later, as an error from `lzma_code` in `decode`. With no
  // flags set, decoding ends after the first XZ stream.
  bool init_xz() { return lzma_stream_decoder(&stream_, kXzMemoryLimit, 0) == LZMA_OK; }

  // The ZIP LZMA header: version (2 bytes), properties size (2 bytes, 5), then lc/lp/pb and the
  // dictionary size. The entry's declared size bounds the output, with or without an end marker.
  bool init_lzma(std::uint64_t declared_size) {
    // Four bytes of version and size plus five of properties.
    if (data_.size() < 9) return false;
    const unsigned props_size = data_[2] | (data_[3] << 8);
    if (props_size != 5) return false;
    lzma_options_lzma options{};
    std::uint8_t props_byte = data_[4];
    // The byte packs three values as (pb * 5 + lp) * 9 + lc, with pb and lp below 5 and lc below
    // 9, so 225 and above are impossible. For 93: pb is 2, the remainder 3 gives lp 0 and lc 3.
    if (props_byte >= 9 * 5 * 5) return false;
    options.pb = props_byte / 45;
    props_byte %= 45;
    options.lp = props_byte / 9;
    options.lc = props_byte % 9;
    // liblzma supports a narrower range than the packed byte can express.
    if (options.lc + options.lp > LZMA_LCLP_MAX) return false;
    // The top byte is widened to unsigned before the shift, as a value of 128 or more would reach
    // the sign bit of an int.
    const std::uint32_t dict =
        data_[5] | (data_[6] << 8) | (data_[7] << 16) | (std::uint32_t{data_[8]} << 24);
    // No match can reach further back than the output is long, so a dictionary larger than the entry is
    // never needed; this keeps a hostile header from making the decoder allocate gigabytes.
    const std::uint64_t needed = std::max<std::uint64_t>(declared_size, LZMA_DICT_SIZE_MIN);
    // If the header asks for 64 MiB and the entry declares 1000 bytes, `needed` is raised to the
    // minimum of 4096 and 4096 is used.
    options.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>({dict, needed, UINT32_MAX}));
    // A header may also name less than liblzma accepts, even 0, so the minimum is applied once
    // more.
    options.dict_size = std::max<std::uint32_t>(options.dict_size, LZMA_DICT_SIZE_MIN);
    // The size is given below, yet the stream may still close with an end marker; without this
    // flag such a marker would be an error.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(declared_size);
    options.ext_size_high = static_cast<std::uint32_t>(declared_size >> 32);
    // The chain ends with the `LZMA_VLI_UNKNOWN` entry, which liblzma needs to find its length.
    std::array<lzma_filter, 2> filters = {lzma_filter{LZMA_FILTER_LZMA1EXT, &options},
                                          lzma_filter{LZMA_VLI_UNKNOWN, nullptr}};
    // Raw data starts after the header, so `decode` must not begin at 0.
    pos_ = 9;
    return lzma_raw_decoder(&stream_, filters.data()) == LZMA_OK;
  }

  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    while (stream_.next_out == out.data()) {
      stream_.next_in = data_.data() + pos_;
      stream_.avail_in = data_.size() - pos_;
      const std::size_t given = stream_.avail_in;
      // All remaining input is passed each time, hence `LZMA_FINISH`. On cut-off data liblzma may
      // return `LZMA_OK` once without progress, then reports `LZMA_BUF_ERROR`, which ends the
      // loop.
      const lzma_ret rc = lzma_code(&stream_, LZMA_FINISH);
      pos_ += given - stream_.avail_in;
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != LZMA_OK) return std::nullopt;
    }
    return static_cast<std::size_t>(stream_.next_out - out.data());
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

class ZstdDecoder final : public EntryReader::Decoder {
 public:
  explicit ZstdDecoder(std::span<const std::uint8_t> data) : data_(data), context_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  bool init() { return context_ != nullptr; }
  std::optional<std::size_t> decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos == 0) {
      ZSTD_inBuffer input{data_.data(), data_.size(), pos_};
      const std::size_t rc = ZSTD_decompressStream(context_, &output, &input);
      // Taken before `pos_` is updated, since it compares the old position with the new one.
      const bool progressed = input.pos != pos_ || output.pos != 0;
      pos_ = input.pos;
      if (ZSTD_isError(rc)) return std::nullopt;
      if (rc == 0) {
        // A frame ended; the entry ends with its data, further frames would simply follow.
        if (pos_ == data_.size()) {
          ended_ = true;
          break;
        }
        // More data follows the finished frame. If this frame gave output the loop stops and the
        // next call starts the following frame; an empty frame is passed over at once.
        continue;
      }
      if (!progressed) return std::nullopt;  // truncated
    }
    return output.pos;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  ZSTD_DCtx* context_;
  bool ended_ = false;
};

}  // namespace

// Must list the same methods as the switch in `make_decoder`, or an entry would be reported as
// readable and then get no decoder.
bool is_supported_method(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

// Null means an unknown method or a failed setup.
std::unique_ptr<EntryReader::Decoder> make_decoder(const EntryInfo& info,
                                                   std::span<const std::uint8_t> data) {
  switch (info.method) {
    case kStored:
      return std::make_unique<StoredDecoder>(data);
    case kDeflate: {
      auto d = std::make_unique<ZlibDecoder>(data);
      if (!d->init()) return nullptr;
      return d;
    }
    case kDeflate64:
      return std::make_unique<Deflate64Decoder>(data);
    case kBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(data);
      if (!d->init()) return nullptr;
      return d;
    }
    case kLzma: {
      auto d = std::make_unique<LzmaDecoder>(data);
      // The raw LZMA stream does not carry its own length, so this is the one method that needs
      // the declared size.
      if (!d->init_lzma(info.uncompressed_size)) return nullptr;
      return d;
    }
    case kXz: {
      auto d = std::make_unique<LzmaDecoder>(data);
      if (!d->init_xz()) return nullptr;
      return d;
    }
    case kZstd: {
      auto d = std::make_unique<ZstdDecoder>(data);
      if (!d->init()) return nullptr;
      return d;
    }
    default:
      return nullptr;
  }
}

bool inflate_whole(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  // One decompressor per thread: it is small and reused for every entry that thread decodes.
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  // The allocation is tried once per thread, so after a failure each later call on that thread
  // returns false too.
  if (!decompressor) return false;
  std::size_t actual = 0;
  const libdeflate_result rc = libdeflate_deflate_decompress(decompressor.get(), data.data(), data.size(),
                                                             out.data(), out.size(), &actual);
  // Because `actual` is passed, libdeflate also reports success for short output: 80 bytes into a
  // space of 100 succeeds, and the comparison turns it into false. Output that does not fit fails
  // by itself.
  return rc == LIBDEFLATE_SUCCESS && actual == out.size();
}

// Start with 0 and pass each result into the next call; the pieces then give the same value as the
// whole.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace hub::zip
