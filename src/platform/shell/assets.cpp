/*
 * Answers page requests from a table of brotli streams held in one blob. A request path is first
 * reduced to a key, then a short list of candidate keys is tried; each one is binary-searched, its
 * slice of the blob decompressed in full, and its type chosen from the bytes or the extension.
 * Generated files come before the table, but only under the exact key, without the fallbacks. The
 * search relies on entries sorted by key in byte order. A damaged stream or index row yields no
 * value, so resolution moves on to the next candidate.
 */
#include "platform/shell/assets.h"

#include "platform/base/utf8.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace hub::shell {

namespace {

constexpr std::size_t chunk_size = 4096;

// Lets a unique_ptr own the decoder, so that each early return in decompress frees it.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A `bytes` shorter than the prefix compares unequal, because substr clamps the count instead of
// throwing.
bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

std::string_view sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The sv suffix is essential: as a plain C string this mark would end at its first zero byte,
  // and the empty prefix left over would match any data.
  if (starts_with_bytes(bytes, "\x00\x01\x00\x00"sv) || starts_with_bytes(bytes, "true"sv))
    return "application/font-sfnt";
  return {};
}

std::string_view by_extension(std::string_view key) {
  // Only the last segment is searched for a dot, so "/v1.2/LICENSE" has no extension and is served
  // as application/octet-stream.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Row, 26> table{{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"csv", "text/csv"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ttf", "application/font-sfnt"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& row : table) {
    if (row.extension == extension) return row.type;
  }
  // An extension outside the table, such as "xyz", is served as HTML, unlike a name without any
  // dot.
  return "text/html";
}

}  // namespace

AssetTable::AssetTable(std::string_view blob, std::span<const AssetIndexEntry> entries,
                       std::span<const std::string_view> script_hashes)
    : blob_(blob), entries_(entries), script_hashes_(script_hashes) {}

const AssetIndexEntry* AssetTable::find(std::string_view key) const {
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AssetIndexEntry& entry, std::string_view k) { return entry.key < k; });
  // lower_bound gives the first key that is not less than the one asked for, which may be a larger
  // one; only equality is a hit.
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::string_view AssetTable::stored(const AssetIndexEntry& entry) const {
  // Compared by subtraction, since offset + stored_size could wrap. With a blob of 100 bytes,
  // offset 90 and stored_size 20, 20 > 10 gives an empty view, which decompress then rejects as a
  // stream that ended early.
  if (entry.offset > blob_.size() || entry.stored_size > blob_.size() - entry.offset) return {};
  return blob_.substr(entry.offset, entry.stored_size);
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetIndexEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress(stored(*entry), entry->size);
}

std::optional<std::string> decompress(std::string_view stored, std::optional<std::uint64_t> expected_size) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  // The reservation stops at 1 GiB, so a wrong size in the index cannot demand an absurd
  // allocation up front; longer output still grows the string.
  if (expected_size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*expected_size, 1u << 30)));
  std::array<std::uint8_t, chunk_size> buffer{};
  // The decoder itself advances next_in and lowers available_in from round to round; only the
  // output window is reset in the loop.
  std::size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // Only what this step wrote: a partly filled buffer must not bring stale bytes along.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    // Checked in each round, so a stream longer than promised is abandoned at most one buffer past
    // the limit.
    if (expected_size && out.size() > *expected_size) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the input ended before the stream did
  }
  if (available_in != 0) return std::nullopt;
  if (expected_size && out.size() != *expected_size) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  if (key.ends_with(".svg")) return "image/svg+xml";
  // The bytes outrank the extension: PNG data stored under "/a.jpg" is served as image/png.
  if (const auto sniffed = sniff(bytes); !sniffed.empty()) return std::string(sniffed);
  return std::string(by_extension(key));
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A malformed or cut-off escape stays as
// it is, so "%41%zz" gives "A%zz".
std::string decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // Validity is judged once all escapes are joined, because one character may span several of
  // them, as in "%C3%A9".
  return replace_invalid_utf8(bytes);
}

namespace {

// The key a request path names: query and fragment stripped, one trailing "/" dropped, percent
// escapes decoded, "." and empty segments left out, "\\" read as "/"; "" names "/index.html".
std::string request_key(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name. Without a "?" or "#" the
  // count is npos and the whole path is kept.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = decode_path(path);

  std::string key;
  std::size_t start = 0;
  // Splits after decoding, so "%2F" separates segments too: "/a//./b%2Fc" becomes "/a/b/c". Each
  // segment brings its own leading "/", which gives the form of the table's keys.
  while (start <= decoded.size()) {
    const std::size_t end = std::min(decoded.find_first_of("/\\", start), decoded.size());
    const std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (!segment.empty() && segment != ".") key += "/" + std::string(segment);
    start = end + 1;
  }
  if (key.empty()) key = "/index.html";
  return key;
}

}  // namespace

std::optional<ServedAsset> resolve_request(const AssetTable& table, const GeneratedFiles& generated,
                                           std::string_view request_path) {
  const std::string key = request_key(request_path);
  if (const auto found = generated.find(key); found != generated.end()) {
    return ServedAsset{key, found->second, content_type_for(key, found->second)};
  }
  return resolve_request(table, request_path);
}

std::optional<ServedAsset> resolve_request(const AssetTable& table, std::string_view request_path) {
  const std::string key = request_key(request_path);
  // "/about" tries "/about", "/about.html", "/about/index.html" and "/index.html", so an unknown
  // path receives the start page rather than an error.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate) == nullptr) continue;
    auto bytes = table.lookup(candidate);
    if (!bytes) continue;  // a corrupt stream counts as a missing key
    ServedAsset served;
    // The type must be taken before the bytes are moved out below.
    served.content_type = content_type_for(candidate, *bytes);
    served.key = candidate;
    served.bytes = std::move(*bytes);
    return served;
  }
  return std::nullopt;
}

}  // namespace hub::shell
