// The embedded asset table and the resolution of the page's requests against it.
//
// Owns nothing at run time beyond views into read-only data that the build embedded (see
// tools/embed_assets): every entry stays brotli-compressed and is decompressed per request, so no
// decompressed asset outlives its response. Immutable; any thread may look assets up without locking.
// It never reads the disk or the network, and it adds no header to a response beyond its content type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::shell {

// One row of the generated index: the key ("/" + path inside the folder), where its brotli stream lies
// in the blob, and the length of the decompressed file.
struct AssetIndexEntry {
  std::string_view key;
  std::uint64_t offset;
  std::uint64_t stored_size;
  std::uint64_t size;
};

// A static table: entries sorted by key, the blob they point into, and the sorted script hashes
// ("'sha256-<base64>'", one per script file).
class AssetTable {
 public:
  AssetTable(std::string_view blob, std::span<const AssetIndexEntry> entries,
             std::span<const std::string_view> script_hashes);

  std::span<const AssetIndexEntry> entries() const { return entries_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

  // The entry with exactly this key, or none.
  const AssetIndexEntry* find(std::string_view key) const;
  // The decompressed bytes of the key, or none when the key is absent or its stream is corrupt.
  std::optional<std::string> lookup(std::string_view key) const;
  // The stored (compressed) bytes of an entry of this table.
  std::string_view stored(const AssetIndexEntry& entry) const;

 private:
  std::string_view blob_;
  std::span<const AssetIndexEntry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// Decompresses one brotli stream. Appends only the bytes each decoder step produced; a stream that
// fails, ends early, carries bytes after its end or does not give exactly `expected_size` bytes (when
// given) yields none.
std::optional<std::string> decompress(std::string_view stored,
                                      std::optional<std::uint64_t> expected_size = {});

// The content type of an asset: ".svg" keys are never sniffed; PNG, JPEG and TrueType data are
// recognised by their bytes; otherwise the extension decides.
std::string content_type_for(std::string_view key, std::string_view bytes);

// What the page's request resolved to: the key actually served, its bytes and its headers.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  // Every header of the response, in order. Only the content type: no content-security policy.
  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"Content-Type", content_type}};
  }
};

// Resolves a request path (what follows the app's origin, possibly with "?query" or "#fragment"):
// strips the query, one trailing "/", decodes percent escapes (invalid UTF-8 becomes U+FFFD), maps ""
// to "index.html", then tries the key, key + ".html", key + "/index.html" and finally "/index.html".
// None when not even "/index.html" can be served.
std::optional<ServedAsset> resolve_request(const AssetTable& table, std::string_view request_path);

// Files made at start, by key ("/" + path); served in place of the table's file of the same key.
using GeneratedFiles = std::map<std::string, std::string, std::less<>>;

// As above, except that a request whose key is one of `generated` is answered with those bytes.
std::optional<ServedAsset> resolve_request(const AssetTable& table, const GeneratedFiles& generated,
                                           std::string_view request_path);

// Percent-decoding of a path, invalid UTF-8 replaced by U+FFFD (exposed for tests).
std::string decode_path(std::string_view path);

}  // namespace hub::shell
