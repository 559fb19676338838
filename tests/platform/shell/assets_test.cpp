/*
 * Compares the asset table built from the fixture folder with the same file list regenerated in
 * memory, then tests how a request turns into a response. The first tests cover what the table
 * stores: keys, brotli streams and script hashes. The later ones go through resolve_request, which
 * turns a request string into a key, a content type and bytes. Those tests take their expected
 * bytes from lookup(), so they rest on the round-trip test that checks lookup() against the
 * fixture itself.
 */
#include "platform/shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixture_files.h"

namespace hub::test {
// Declared by hand: namespace and name must match the definition that comes with the embedded
// fixture, or the test does not link.
const shell::AssetTable& fixture_assets();
}

namespace {

using hub::shell::AssetTable;
using hub::shell::resolve_request;

const AssetTable& table() { return hub::test::fixture_assets(); }

// The counts are compared first. As the fixture paths are distinct, equal counts plus a hit for
// every path also rule out extra entries in the table.
TEST(AssetTable, EveryFixtureFileRoundTripsByteForByte) {
  const auto files = hub::test::fixture_files();
  ASSERT_EQ(table().entries().size(), files.size());
  for (const auto& [relative, bytes] : files) {
    SCOPED_TRACE(relative);
    // Keys start with a slash that the relative paths lack: art/photo.png is looked up as
    // /art/photo.png. For empty.bin the result must hold an empty value, not be absent.
    const auto stored = table().lookup("/" + relative);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), bytes.size());
    // Compared inside EXPECT_TRUE, so a mismatch in random.bin does not print its 307200 bytes.
    EXPECT_TRUE(*stored == bytes);
  }
}

// The fixture list starts with index.html and is not in order, so the expected keys are sorted
// here, while the table's keys are taken as they come. The first must be /art/photo.png, ahead of
// /art/picture.png.
TEST(AssetTable, KeysAreDerivedFromTheFilesAndSorted) {
  std::vector<std::string> expected;
  for (const auto& file : hub::test::fixture_files()) expected.push_back("/" + file.first);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> keys;
  for (const auto& entry : table().entries()) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, expected);
}

TEST(AssetTable, EveryEntryIsStoredBrotliCompressed) {
  // The incompressible file still goes through brotli: its stored form decodes to it.
  const auto* entry = table().find("/random.bin");
  ASSERT_NE(entry, nullptr);
  const auto stored = table().stored(*entry);
  // Brotli has to frame bytes it cannot shrink, so a stored size equal to the original would point
  // to a raw copy.
  EXPECT_NE(stored.size(), entry->size);
  EXPECT_EQ(hub::shell::decompress(stored, entry->size), hub::test::incompressible(300 * 1024));
  const auto* text = table().find("/size-4097.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_LT(table().stored(*text).size(), text->size);
}

TEST(AssetTable, ScriptHashesComeFromTheScriptFiles) {
  // Computed independently: base64 of the SHA-256 of main.js and nested/deep/util.mjs.
  const std::vector<std::string_view> expected = {
      "'sha256-dXWLc0lhwNgRkV7RiJA3YgL69ySQA3M8469Bpm7MQtE='",
      "'sha256-tgPZRusrOWyk7PZcIj2v9lnb5vHP6sI1t8YdO6aWTK4='",
  };
  // Order counts: main.js comes before nested/deep/util.mjs, as in the sorted keys. The script
  // element in index.html only has a src and adds no hash.
  const std::vector<std::string_view> hashes(table().script_hashes().begin(), table().script_hashes().end());
  EXPECT_EQ(hashes, expected);
  // 53 characters: the opening quote and sha256- make 8, the base64 of 32 bytes makes 44, the
  // closing quote 1.
  for (const auto hash : hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(AssetDecompress, CorruptOrShortStreamsGiveNothing) {
  const auto* entry = table().find("/size-4097.txt");
  ASSERT_NE(entry, nullptr);
  const auto stored = table().stored(*entry);
  // Tries every proper prefix, from the empty one at cut 0 to the one that lacks just the last
  // byte. The full length is left out because it decodes.
  for (std::size_t cut = 0; cut < stored.size(); ++cut) {
    EXPECT_FALSE(hub::shell::decompress(stored.substr(0, cut), entry->size).has_value()) << cut;
  }
  EXPECT_FALSE(hub::shell::decompress("not a brotli stream at all").has_value());
  // The stream is intact but yields 4097 bytes where 4098 are asked for, so a wrong size alone
  // must fail. The next check does the same for bytes after the end of a complete stream.
  EXPECT_FALSE(hub::shell::decompress(stored, entry->size + 1).has_value());
  EXPECT_FALSE(hub::shell::decompress(std::string(stored) + "trailing").has_value());
}

TEST(AssetResolve, RequestsMapToKeysAndContentTypes) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  // Query and fragment are dropped, backslashes count as slashes and percent escapes are decoded.
  // A path that is no key falls back: /page finds /page.html, /docs/ finds /docs/index.html, and
  // /missing/route ends at /index.html. The type can come from the content: photo.png holds a JPEG
  // signature and is served as image/jpeg.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/main.js?v=hub-036", "/main.js", "text/javascript"},
      {"/main.js#part", "/main.js", "text/javascript"},
      {"/nested/deep/util.mjs", "/nested/deep/util.mjs", "text/javascript"},
      {"/nested\\deep\\util.mjs", "/nested/deep/util.mjs", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/data.json", "/data.json", "application/json"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/art/picture.png?v=art-1", "/art/picture.png", "image/png"},
      {"/art/photo.png", "/art/photo.png", "image/jpeg"},
      {"/fonts/face.ttf", "/fonts/face.ttf", "application/font-sfnt"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/with%20space.txt", "/with space.txt", "text/plain"},
      {"/noext", "/noext", "application/octet-stream"},
      {"/empty.bin", "/empty.bin", "application/octet-stream"},
      {"/page", "/page.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/missing/route", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto served = resolve_request(table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, table().lookup(c.key).value());
  }
}

// Each key serves as its own request, so HTML, scripts and binary files all pass through. The
// exact count of one header keeps out others besides the policy.
TEST(AssetResolve, NoResponseCarriesAContentSecurityPolicy) {
  for (const auto& entry : table().entries()) {
    const auto served = resolve_request(table(), entry.key);
    ASSERT_TRUE(served.has_value());
    const auto headers = served->headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.front().first, "Content-Type");
    for (const auto& [name, value] : headers) EXPECT_NE(name, "Content-Security-Policy");
    // HTML is served as stored: nothing is added to it.
    EXPECT_EQ(served->bytes, table().lookup(entry.key).value());
  }
}

TEST(AssetResolve, ContentTypeByExtensionWhenSniffingFindsNothing) {
  using hub::shell::content_type_for;
  // The .svg extension wins even over a PNG signature, unlike .png, which gives way to the
  // content. Further down, an unknown extension yields text/html but a missing one yields
  // application/octet-stream, and the dot in folder.d does not count as an extension.
  EXPECT_EQ(content_type_for("/a.svg", "\x89PNG\r\n\x1a\n"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.woff2", "wOF2"), "font/woff2");
  EXPECT_EQ(content_type_for("/a.TXT", "x"), "text/plain");
  EXPECT_EQ(content_type_for("/a.csv", "x"), "text/csv");
  EXPECT_EQ(content_type_for("/a.unknown", "x"), "text/html");
  EXPECT_EQ(content_type_for("/folder.d/file", "x"), "application/octet-stream");
}

TEST(AssetResolve, PercentDecodingReplacesInvalidUtf8) {
  using hub::shell::decode_path;
  EXPECT_EQ(decode_path("/a%20b"), "/a b");
  EXPECT_EQ(decode_path("/%C3%A9"), "/\xC3\xA9");
  EXPECT_EQ(decode_path("/%FF"), "/\xEF\xBF\xBD");
  // The first two bytes of a three-byte sequence become one replacement character, not two. A
  // percent sign without two hex digits stays as written.
  EXPECT_EQ(decode_path("/%E2%82"), "/\xEF\xBF\xBD");
  EXPECT_EQ(decode_path("/100%"), "/100%");
  EXPECT_EQ(decode_path("/%zz"), "/%zz");
}

TEST(AssetResolve, AGeneratedFileWinsOverTheTableUnderItsKeyOnly) {
  const hub::shell::GeneratedFiles generated{{"/main.js", "export const made = 1;\n"}};
  // All four spellings reduce to the key /main.js before the generated files are searched,
  // including the one with no leading slash and the one with a dot segment.
  for (const char* request : {"/main.js", "/main.js?v=1", "main.js", "/./main.js#x"}) {
    SCOPED_TRACE(request);
    const auto served = resolve_request(table(), generated, request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/main.js");
    EXPECT_EQ(served->bytes, "export const made = 1;\n");
    EXPECT_EQ(served->content_type, "text/javascript");
  }
  // Every other request resolves as without generated files, fallbacks included.
  for (const char* request : {"/page", "/missing/route", "/main.js.html"}) {
    SCOPED_TRACE(request);
    const auto plain = resolve_request(table(), request);
    const auto served = resolve_request(table(), generated, request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, plain->key);
    EXPECT_EQ(served->bytes, plain->bytes);
  }
}

// The last fallback, /index.html, is itself looked up in the table, so without entries even the
// root request gives no response.
TEST(AssetTable, AnEmptyTableServesNothing) {
  const AssetTable empty({}, {}, {});
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_FALSE(resolve_request(empty, "/").has_value());
}

}  // namespace
