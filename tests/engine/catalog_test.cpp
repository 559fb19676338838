/*
 * Follows the plugin catalog along its whole path: fetched over HTTPS, repaired to valid UTF-8,
 * parsed under strict record rules, joined with the copies on disk and the install record, and
 * written as JSON for the command. In the tests here fetch_catalog turns a failure into an empty
 * list, while download_catalog and parse_catalog keep the error, so tests that care about the
 * reason call those two. The server tests set a reply before they fetch. The row tests lay out
 * bundles and records on a test machine before they build rows, since a row reflects what the disk
 * holds at that moment.
 */
#include "engine/catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_env.h"
#include "platform/json/json.h"
#include "platform/net/http_client.h"
#include "platform/os/known_folders.h"
#include "support/https_server.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first entry carries the optional keys, a null download and keys the reader does not know;
// the second leaves out or nulls what it may. Several tests count on exactly two entries. The
// tests that cut or stall the body at 40 and 20 bytes count on it being longer than that.
constexpr std::string_view good_catalog = R"({
  "plugins": [
    {
      "slug": "KRNQ", "name": "KRNQ", "blurb": "Transient shaper", "version": "1.0.1",
      "downloads": {"mac": null, "win": "https://site.example/downloads/hub/KRNQ-win.zip"},
      "artifacts": {"win": {"sha256": "ab", "size_bytes": 12}, "linux": {"sha256": "cd", "size_bytes": 0}},
      "paid": true, "price": "$29", "buy_url": "https://site.example/buy", "extra": {"nested": [1, 2]}
    },
    {"slug": "MORVANTE", "name": "Morvante", "blurb": "", "version": "2.0", "price": null}
  ],
  "generated": "2024-01-01"
})";

// Holds one HTTPS server for the catalog path and builds options that point at it, with the
// server's CA file passed along. GoogleTest makes a new fixture for each test, so replies and
// request counts do not carry over from one to the next.
class CatalogServer : public ::testing::Test {
 protected:
  // Five seconds leaves room for a slow machine; the time-out tests pass 300 ms so that they end
  // quickly.
  CatalogOptions options(std::chrono::milliseconds timeout = 5s) const {
    return CatalogOptions{
        .origin = server_.base_url(), .timeout = timeout, .extra_ca_file = server_.ca_file()};
  }
  // A later call replaces the reply of an earlier one, which lets one test run several replies
  // through the same path.
  void serve(test::Reply reply) { server_.serve("/hub/catalog.json", std::move(reply)); }
  // A string_view does not convert to std::string by itself, so callers with good_catalog build
  // the string explicitly.
  void serve(std::string body) { serve(test::Reply::with_body(std::move(body))); }

  test::HttpsServer server_;
};

TEST_F(CatalogServer, ReadsAGoodCatalogInDocumentOrder) {
  serve(std::string(good_catalog));
  const auto plugins = fetch_catalog(options());
  ASSERT_EQ(plugins.size(), 2u);
  const CatPlug& first = plugins[0];
  EXPECT_EQ(first.slug, "KRNQ");
  EXPECT_EQ(first.name, "KRNQ");
  EXPECT_EQ(first.blurb, "Transient shaper");
  EXPECT_EQ(first.version, "1.0.1");
  // The null under `mac` reads as no address at all: the whole struct equals one in which only
  // `win` was set.
  EXPECT_EQ(first.downloads, (Downloads{.win = "https://site.example/downloads/hub/KRNQ-win.zip"}));
  ASSERT_EQ(first.artifacts.size(), 2u);
  EXPECT_EQ(first.artifacts.at("win").sha256, "ab");
  EXPECT_EQ(first.artifacts.at("win").size_bytes, 12u);
  EXPECT_EQ(first.artifacts.at("linux").size_bytes, 0u);  // reading checks only the types
  EXPECT_TRUE(first.paid);
  EXPECT_EQ(first.price, "$29");
  EXPECT_EQ(first.buy_url, "https://site.example/buy");
  const CatPlug& second = plugins[1];
  EXPECT_EQ(second.slug, "MORVANTE");
  // A missing `downloads` or `artifacts` object reads as an empty one, and a missing `paid` as
  // false.
  EXPECT_EQ(second.downloads, Downloads{});
  EXPECT_TRUE(second.artifacts.empty());
  EXPECT_FALSE(second.paid);
  EXPECT_EQ(second.price, std::nullopt);
  EXPECT_EQ(second.buy_url, std::nullopt);
  // One fetch makes one request, with no probe before it and no second try after it.
  EXPECT_EQ(server_.requests("/hub/catalog.json"), 1);
}

TEST_F(CatalogServer, DecodesAGzipEncodedCatalog) {
  test::Reply reply = test::Reply::with_body(std::string(good_catalog));
  // The parser needs plain JSON, so two entries can come back only if the client undid the
  // compression first.
  reply.gzip = true;
  serve(reply);
  EXPECT_EQ(fetch_catalog(options()).size(), 2u);
}

TEST_F(CatalogServer, FollowsRedirectsUpToFive) {
  // Builds a chain in which each hop points to the next and /hop6 points to /final. The place
  // where the catalog path enters the chain then sets the number of redirects: entering one hop
  // earlier adds one.
  for (int i = 1; i <= 6; ++i) {
    server_.serve("/hop" + std::to_string(i),
                  test::Reply::redirect(i == 6 ? "/final" : "/hop" + std::to_string(i + 1)));
  }
  server_.serve("/final", test::Reply::with_body(std::string(good_catalog)));
  serve(test::Reply::redirect("/hop3"));  // catalog, hop3 to hop6: five redirects
  EXPECT_EQ(fetch_catalog(options()).size(), 2u);
  serve(test::Reply::redirect("/hop2"));  // six redirects
  EXPECT_TRUE(fetch_catalog(options()).empty());
}

TEST_F(CatalogServer, RefusesARedirectToPlainHttp) {
  // The address names this server's own port, so a followed redirect would come back here and not
  // leave the machine.
  serve(test::Reply::redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/plain"));
  // download_catalog is called first to show that the refusal is an error; fetch_catalog then
  // turns the same refusal into an empty list. The count for /plain is read after both.
  const auto catalog = download_catalog(options());
  ASSERT_FALSE(catalog.ok());
  EXPECT_TRUE(fetch_catalog(options()).empty());
  EXPECT_EQ(server_.requests("/plain"), 0);
}

TEST_F(CatalogServer, ErrorStatusesAndBrokenBodiesGiveAnEmptyList) {
  for (const int status : {404, 500, 400}) {
    // The body is a valid catalog, so the status alone must make the list empty.
    serve(test::Reply::with_body(std::string(good_catalog), status));
    EXPECT_TRUE(fetch_catalog(options()).empty()) << status;
  }
  serve(std::string("<html>not json</html>"));
  EXPECT_TRUE(fetch_catalog(options()).empty());
  // A cut-off body: the connection closes before the promised length.
  test::Reply cut = test::Reply::with_body(std::string(good_catalog));
  cut.cut_after = 40;
  serve(cut);
  EXPECT_TRUE(fetch_catalog(options()).empty());
}

TEST_F(CatalogServer, ADuplicateKeyInvalidatesTheWholeCatalogExceptInsideArtifacts) {
  // `slug` is a defined key of an entry, so its repetition is refused outright and neither A nor B
  // is picked.
  serve(std::string(R"({"plugins": [{"slug": "A", "slug": "B", "name": "", "blurb": "", "version": "1"}]})"));
  EXPECT_TRUE(fetch_catalog(options()).empty());

  serve(std::string(R"({"plugins": [{"slug": "A", "name": "", "blurb": "", "version": "1",
      "artifacts": {"win": {"sha256": "old", "size_bytes": 1}, "win": {"sha256": "new", "size_bytes": 2}}}]})"));
  const auto plugins = fetch_catalog(options());
  ASSERT_EQ(plugins.size(), 1u);
  // `artifacts` is a map from free platform keys to records, and there the last value wins: the
  // second `win` replaces both the digest and the size of the first.
  EXPECT_EQ(plugins[0].artifacts.at("win").sha256, "new");
  EXPECT_EQ(plugins[0].artifacts.at("win").size_bytes, 2u);

  // An artifact is a record of its own: a repeated key in it is invalid again.
  serve(std::string(R"({"plugins": [{"slug": "A", "name": "", "blurb": "", "version": "1",
      "artifacts": {"win": {"sha256": "a", "sha256": "b", "size_bytes": 1}}}]})"));
  EXPECT_TRUE(fetch_catalog(options()).empty());
}

TEST_F(CatalogServer, AWrongTypeInvalidatesTheWholeCatalog) {
  // The first entry is complete and correct, yet it is lost along with the second: a catalog is
  // taken whole or not at all, so a caller does not see a partial list.
  serve(std::string(R"({"plugins": [{"slug": "A", "name": "", "blurb": "", "version": "1"},
                                     {"slug": "B", "name": "", "blurb": "", "version": "1", "paid": "yes"}]})"));
  EXPECT_TRUE(fetch_catalog(options()).empty());
}

TEST_F(CatalogServer, ReplacesBytesThatAreNotUtf8BeforeParsing) {
  // Only the bad bytes may be replaced. In the blurb the two bytes E2 82 begin a three-byte
  // character and the closing quote follows; if the repair swallowed that quote as the third byte,
  // the JSON would no longer parse. In the name, C3 A9 is valid and stays, while FF and FE can
  // start nothing and become one replacement each.
  serve(std::string(
      "{\"plugins\": [{\"slug\": \"A\", \"name\": \"Caf\xC3\xA9 \xFF\xFE\", \"blurb\": \"\xE2\x82\", "
      "\"version\": \"1\"}]}"));
  const auto plugins = fetch_catalog(options());
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].name, "Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(plugins[0].blurb, "\xEF\xBF\xBD");  // a truncated sequence is one replacement
}

// A valid catalog padded with white space to exactly `size` bytes.
std::string padded_catalog(std::size_t size) {
  std::string body = R"({"plugins": [{"slug": "A", "name": "", "blurb": "", "version": "1"}]})";
  // JSON allows white space after the root value, so the padding changes the size and not the
  // meaning. The size must be at least the document's own length, because a smaller one would cut
  // the text.
  body.resize(size, ' ');
  return body;
}

TEST_F(CatalogServer, TheBodyCapIsTenMebibytesAfterDecoding) {
  // The cap itself is still allowed: 10,485,760 bytes pass and 10,485,761 do not. Both bodies are
  // valid JSON, so size is the only difference between them.
  serve(padded_catalog(catalog_max_bytes));
  EXPECT_EQ(fetch_catalog(options()).size(), 1u);

  serve(padded_catalog(catalog_max_bytes + 1));
  EXPECT_TRUE(fetch_catalog(options()).empty());

  // A chunked body carries no length to refuse up front: the read stops at the cap.
  test::Reply chunked = test::Reply::with_body(padded_catalog(catalog_max_bytes + 1));
  chunked.chunked = true;
  serve(chunked);
  EXPECT_TRUE(fetch_catalog(options()).empty());
}

TEST_F(CatalogServer, AGzipBombIsStoppedAtTheCap) {
  // About 16 KiB on the wire, 16 MiB decoded.
  test::Reply bomb = test::Reply::with_body(padded_catalog(16u << 20));
  bomb.gzip = true;
  serve(bomb);
  const auto catalog = download_catalog(options());
  ASSERT_FALSE(catalog.ok());
  // The expected sentence is built from the network layer's own text, with the cap put in place of
  // its three-character {N}. Should that text lose the placeholder, find gives npos and replace
  // throws, so the test fails and does not compare a wrong sentence.
  std::string too_large(net::kTooLargeText);
  too_large.replace(too_large.find("{N}"), 3, std::to_string(catalog_max_bytes));
  EXPECT_EQ(catalog.error(), "catalog request failed: " + too_large);

  // The same document inside the cap decodes and reads.
  test::Reply small = test::Reply::with_body(padded_catalog(1u << 20));
  // Shows that the refusal above came from the decoded size and not from the compression: 1 MiB of
  // decoded text is well under the cap.
  small.gzip = true;
  serve(small);
  EXPECT_EQ(fetch_catalog(options()).size(), 1u);
}

TEST_F(CatalogServer, AnAnswerThatTakesTooLongGivesAnEmptyList) {
  test::Reply slow = test::Reply::with_body(std::string(good_catalog));
  // Ten seconds is beyond both the 300 ms used here and the fixture's default of 5 s, so the reply
  // cannot arrive in time by luck.
  slow.delay = 10s;
  serve(slow);
  EXPECT_TRUE(fetch_catalog(options(300ms)).empty());

  // A body that stalls half way counts against the same time-out.
  test::Reply stalled = test::Reply::with_body(std::string(good_catalog));
  stalled.stall_after = 20;
  serve(stalled);
  EXPECT_TRUE(fetch_catalog(options(300ms)).empty());
}

TEST(CatalogDefaults, TheProductsTimeOutIsTwelveSeconds) {
  // The expected values are written out as numbers on purpose. The cap tests above use
  // catalog_max_bytes itself and would follow a changed constant without failing; this test would
  // not. The cap is 10 * 1024 * 1024 = 10,485,760.
  EXPECT_EQ(CatalogOptions{}.timeout, 12s);
  EXPECT_EQ(catalog_max_bytes, 10'485'760u);
  EXPECT_EQ(CatalogOptions{}.origin, std::nullopt);
}

// The record rules, without the network.
TEST(ParseCatalog, AppliesTheRecordRules) {
  // One row of the table: a whole document and whether it must parse. `slug`, `name`, `blurb` and
  // `version` are required strings, and so is `plugins` at the root. Null is accepted for `price`,
  // `buy_url` and a single download address, but not for `paid`, `downloads`, `artifacts` or an
  // artifact. A key that may be left out is therefore not always one that may be null.
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  // Puts `extra` straight after the last required key, so it must be empty or start with a comma.
  // entry(", \"paid\": null") gives a complete entry with one more key, and a failure can then be
  // blamed on that key.
  const auto entry = [](const std::string& extra) {
    return R"({"plugins": [{"slug": "A", "name": "N", "blurb": "B", "version": "1")" + extra + "}]}";
  };
  // Repetition is an error only for keys the record defines: `win` twice in `downloads` is
  // refused, `bsd` twice is not, and nothing inside an ignored value is checked for it. A size
  // must be written as a plain whole number from 0 to 2^64 - 1, so 1.0 and 1e3 are refused
  // although their values are whole. Only white space may follow the root. The NUL row appends a
  // one-character string because a plain "\0" literal would add nothing.
  const std::vector<Case> cases = {
      {"minimal", entry(""), true},
      {"unknown keys everywhere",
       R"({"x": 1, "plugins": [{"slug": "A", "name": "N", "blurb": "B", "version": "1", "y": null,
          "downloads": {"win": null, "z": 2}, "artifacts": {"win": {"sha256": "s", "size_bytes": 1, "w": []}}}]})",
       true},
      {"byte-order mark", "\xEF\xBB\xBF" + entry(""), true},
      {"white space after", entry("") + " \r\n\t", true},
      {"empty plugins", R"({"plugins": []})", true},
      {"any artifact key", entry(R"(, "artifacts": {"amiga": {"sha256": "", "size_bytes": 0}})"), true},
      {"price null", entry(R"(, "price": null, "buy_url": null)"), true},
      {"missing version", R"({"plugins": [{"slug": "A", "name": "N", "blurb": "B"}]})", false},
      {"missing slug", R"({"plugins": [{"name": "N", "blurb": "B", "version": "1"}]})", false},
      {"missing name", R"({"plugins": [{"slug": "A", "blurb": "B", "version": "1"}]})", false},
      {"missing blurb", R"({"plugins": [{"slug": "A", "name": "N", "version": "1"}]})", false},
      {"missing plugins", R"({"items": []})", false},
      {"plugins not an array", R"({"plugins": {}})", false},
      {"root an array", R"([])", false},
      {"version a number", R"({"plugins": [{"slug": "A", "name": "N", "blurb": "B", "version": 1}]})", false},
      {"paid null", entry(R"(, "paid": null)"), false},
      {"paid a string", entry(R"(, "paid": "true")"), false},
      {"downloads null", entry(R"(, "downloads": null)"), false},
      {"downloads an array", entry(R"(, "downloads": [])"), false},
      {"download address a number", entry(R"(, "downloads": {"win": 5})"), false},
      {"artifacts null", entry(R"(, "artifacts": null)"), false},
      {"artifact null", entry(R"(, "artifacts": {"win": null})"), false},
      {"artifact without size", entry(R"(, "artifacts": {"win": {"sha256": "s"}})"), false},
      {"size negative", entry(R"(, "artifacts": {"win": {"sha256": "s", "size_bytes": -1}})"), false},
      {"size with fraction", entry(R"(, "artifacts": {"win": {"sha256": "s", "size_bytes": 1.0}})"), false},
      {"size with exponent", entry(R"(, "artifacts": {"win": {"sha256": "s", "size_bytes": 1e3}})"), false},
      {"size above 64 bits",
       entry(R"(, "artifacts": {"win": {"sha256": "s", "size_bytes": 18446744073709551616}})"), false},
      {"sha256 a number", entry(R"(, "artifacts": {"win": {"sha256": 1, "size_bytes": 1}})"), false},
      {"price a number", entry(R"(, "price": 5)"), false},
      {"buy_url a boolean", entry(R"(, "buy_url": false)"), false},
      {"duplicate root key", R"({"plugins": [], "plugins": []})", false},
      {"duplicate in downloads", entry(R"(, "downloads": {"win": "a", "win": "b"})"), false},
      {"duplicate entry key", entry(R"(, "paid": false, "paid": true)"), false},
      {"duplicate artifact key",
       entry(R"(, "artifacts": {"win": {"sha256": "", "sha256": "", "size_bytes": 0}})"), false},
      {"undefined key repeated in an entry", entry(R"(, "x": 1, "x": 2)"), true},
      {"undefined key repeated at the root", R"({"plugins": [], "x": 1, "x": {}})", true},
      {"undefined key repeated in downloads", entry(R"(, "downloads": {"bsd": "a", "bsd": "b"})"), true},
      {"undefined key repeated in an artifact",
       entry(R"(, "artifacts": {"win": {"sha256": "", "size_bytes": 0, "x": 1, "x": 2}})"), true},
      {"defined names repeated inside an ignored key", entry(R"(, "x": {"slug": "a", "slug": "b"})"), true},
      {"trailing content", entry("") + " {}", false},
      {"NUL after", entry("") + std::string(1, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto catalog = parse_catalog(c.body);
    EXPECT_EQ(catalog.ok(), c.valid) << c.name << (catalog.ok() ? "" : ": " + catalog.error());
  }
  // This is 2^64 - 1, one below the size refused in the table. Comparing the exact value also
  // shows that the number did not pass through a double, which would round it up to 2^64.
  const auto largest =
      parse_catalog(entry(R"(, "artifacts": {"win": {"sha256": "s", "size_bytes": 18446744073709551615}})"));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->plugins[0].artifacts.at("win").size_bytes, 18446744073709551615u);
}

// A platform key of `artifacts` is the site's own text: the error of a bad artifact says what is wrong
// without repeating it, whatever the key holds.
TEST(ParseCatalog, ABadArtifactsErrorNeverNamesItsPlatformKey) {
  for (const std::string& key :
       std::vector<std::string>{"win", "<img src=x onerror=alert(1)>", std::string(5'000, 'k')}) {
    // The key is pasted into the JSON unescaped, so a key added to the list must not hold a quote,
    // a backslash or a control character. The fault is the same for each key: the artifact has no
    // `size_bytes`.
    const auto catalog =
        parse_catalog(R"({"plugins": [{"slug": "A", "name": "N", "blurb": "B", "version": "1",
        "artifacts": {")" +
                      key + R"(": {"sha256": "s"}}}]})");
    ASSERT_FALSE(catalog.ok()) << key;
    // The error leads to the fault by the entry's index, counted from 0, and the defined key
    // `artifacts`. Fixed words stand where the platform key would be, so even the key of 5,000
    // characters gives this same short sentence.
    EXPECT_EQ(catalog.error(),
              "`plugins` item 0: `artifacts`: a platform's artifact: missing key `size_bytes`");
  }
}

TEST(ParseCatalog, EveryPrefixOfAValidCatalogIsASentenceOrACatalog) {
  const std::string body(good_catalog);
  // Starts at 0, the empty input, and stops one byte short of the whole text, which is checked
  // after the loop. No terminator follows a prefix, only more catalog text, so the parser has to
  // go by the length of the view.
  for (std::size_t size = 0; size < body.size(); ++size) {
    const auto catalog = parse_catalog(std::string_view(body).substr(0, size));
    if (!catalog.ok()) {
      EXPECT_FALSE(catalog.error().empty());
    }
  }
  EXPECT_TRUE(parse_catalog(body).ok());
}

TEST(ReplaceInvalidUtf8, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Bytes that form the start of a valid sequence are replaced together, and a byte that cannot
  // continue one starts afresh. F0 9F 8E is a good start that was cut off, so it gives one
  // replacement. After E0 the byte 80 is not allowed, so E0 stands alone and each 80 is a stray
  // byte: three replacements. The literal "a\xFF" is kept apart from "b" because b is a hex digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"\x80", r},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // truncated at the end
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x8E", r},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

// Library rows: the catalog joined with the disk and installed.json.
class PluginRows : public ::testing::Test {
 protected:
  // Sets the four required fields and leaves the rest at their defaults; the row tests depend only
  // on the slug and the version.
  static CatPlug plug(std::string slug, std::string version) {
    return CatPlug{.slug = std::move(slug), .name = "Name", .blurb = "Blurb", .version = std::move(version)};
  }
  // A bundle is a folder, and an empty `Contents` inside it is enough for the row to count as
  // installed.
  void copy_in(const fs::path& folder, std::string_view bundle) const {
    fs::create_directories(folder / bundle / "Contents");
  }
  // Writes the whole map, so records from an earlier call are gone afterwards. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void record(const TextMap& versions) const {
    ASSERT_TRUE(save_installed_versions(machine_.app(), versions).ok());
  }
  PluginRow row_of(const CatPlug& entry) const {
    const auto rows = build_plugin_rows(machine_.app(), {entry});
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. The next line then
    // covers the empty case, where front() would be undefined.
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? PluginRow{} : rows.front();
  }
  fs::path brand() const { return machine_.system_folder() / "Ostrevan"; }

  test::Machine machine_;
};

TEST_F(PluginRows, VersionsAndUpdatesFollowTheCopiesOnDisk) {
  struct Case {
    std::string name;
    bool copy;
    std::optional<std::string> recorded;
    std::string catalog;
    std::string ver;
    std::optional<std::string> update;
  };
  // Without a copy the row shows the catalog's version and offers no update, whatever is recorded.
  // With a copy it shows the recorded version, or "?" if there is none, and offers the catalog's
  // version whenever the two texts differ. No order is worked out: 1.2.0 is offered 1.10.0, and
  // 2.0.0 is offered 1.9.0.
  const std::vector<Case> cases = {
      {"no copy, no record", false, std::nullopt, "1.0.0", "1.0.0", std::nullopt},
      {"record without a copy plays no part", false, "0.9.0", "1.0.0", "1.0.0", std::nullopt},
      {"copy without a record", true, std::nullopt, "1.0.0", "?", "1.0.0"},
      {"same version", true, "1.0.0", "1.0.0", "1.0.0", std::nullopt},
      {"older by text, not by arithmetic", true, "1.2.0", "1.10.0", "1.2.0", "1.10.0"},
      {"a higher recorded version is offered the catalog's", true, "2.0.0", "1.9.0", "2.0.0", "1.9.0"},
      {"case counts", true, "1.0.0-RC", "1.0.0-rc", "1.0.0-RC", "1.0.0-rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine; removing the bundle first keeps each case independent of the
    // one before it.
    fs::remove_all(brand() / "KRNQ.vst3");
    if (c.copy) copy_in(brand(), "KRNQ.vst3");
    TextMap versions;
    if (c.recorded) versions["KRNQ"] = *c.recorded;
    // The decoy is present in each case. If the lookup ignored case, the row for a copy without a
    // record would show 9.9.9 and not "?".
    versions["krnq"] = "9.9.9";  // exact key match only
    record(versions);
    const PluginRow row = row_of(plug("KRNQ", c.catalog));
    EXPECT_EQ(row.installed, c.copy);
    EXPECT_EQ(row.ver, c.ver);
    EXPECT_EQ(row.update, c.update);
    EXPECT_EQ(row.install_locations, c.copy ? std::vector<std::string>{(brand() / "KRNQ.vst3").string()}
                                            : std::vector<std::string>{});
    EXPECT_EQ(row.install_warning, std::nullopt);
  }
}

TEST_F(PluginRows, AnUnreadableInstallRecordCountsAsNoRecords) {
  copy_in(brand(), "KRNQ.vst3");
  { std::ofstream(machine_.app().dir().value() / "installed.json") << "{not json"; }
  // A broken record does not make the row fail: the result is that of a copy with no record, and
  // the update is still offered.
  const PluginRow row = row_of(plug("KRNQ", "1.0.1"));
  EXPECT_EQ(row.ver, "?");
  EXPECT_EQ(row.update, "1.0.1");
}

TEST_F(PluginRows, CopiesInTwoFoldersCarryTheMultipleCopiesWarning) {
  // The bundle carries the product's display name, with a space, while the catalog and the record
  // use the slug GLIMMERFOX; the lookup has to go from one to the other.
  copy_in(brand(), "Glimmer Fox.vst3");
  copy_in(machine_.user_folder(), "Glimmer Fox.vst3");
  record({{"GLIMMERFOX", "1.0.0"}});
  const PluginRow row = row_of(plug("GLIMMERFOX", "1.0.0"));
  const std::string first = (brand() / "Glimmer Fox.vst3").string();
  const std::string second = (machine_.user_folder() / "Glimmer Fox.vst3").string();
  EXPECT_TRUE(row.installed);
  EXPECT_EQ(row.install_locations, (std::vector<std::string>{first, second}));
  // Both paths appear in the order of install_locations, the system copy before the user's, and
  // the text names the slug, not the entry's `name`.
  EXPECT_EQ(row.install_warning, "Multiple copies of GLIMMERFOX were found: " + first + "; " + second +
                                     ". Choose which copy to keep before updating or uninstalling.");
  EXPECT_EQ(row.update, std::nullopt);
}

TEST_F(PluginRows, ACopyOutsideTheCustomFolderCarriesTheAlreadyInstalledWarning) {
  // The copy lies in the user folder, which is no longer the selected one. It must still be found,
  // and the warning names its path.
  machine_.select_custom_folder();
  copy_in(machine_.user_folder(), "KRNQ.vst3");
  const PluginRow row = row_of(plug("KRNQ", "1.0.1"));
  EXPECT_EQ(row.install_warning,
            "KRNQ is already installed at " + (machine_.user_folder() / "KRNQ.vst3").string() +
                ". Select that folder to update this copy; changing the default does not "
                "move existing files.");
}

TEST_F(PluginRows, NoFolderAtAllCarriesTheNoFolderWarning) {
  class NoPrefix : public os::KnownFolders {
   public:
    std::optional<fs::path> program_files_common_x64() const override { return std::nullopt; }
    std::optional<fs::path> folder_variable(std::string_view) const override { return std::nullopt; }
  } no_prefix;
  // Takes the place of the machine's folders until the end of the test. no_prefix is declared
  // before it and so is destroyed after it, which keeps the replacement alive as long as it is in
  // use.
  os::ScopedKnownFolders unavailable(no_prefix);
  const PluginRow row = row_of(plug("KRNQ", "1.0.1"));
  EXPECT_FALSE(row.installed);
  EXPECT_EQ(row.install_warning, "No VST3 folder is configured");
}

TEST_F(PluginRows, ASlugThatIsNoProductIdentifierIsNeverLookedUpOnDisk) {
  // Each slug names, joined onto a plugin folder, a bundle that exists outside every plugin folder.
  const fs::path outside = machine_.root() / "outside";
  struct Case {
    std::string name;
    std::string slug;
    fs::path planted;
  };
  // The bundles really exist, so a lookup that joined the slug onto a folder would find them and
  // `installed` would be true. The first slug climbs five levels up from the brand folder. The
  // second is absolute, and joining an absolute path onto a folder discards the folder. The third
  // differs from a real product only in case, and its bundle lies in the brand folder itself.
  const std::vector<Case> cases = {
      {"climbs out of the folder", "../../../../../outside/secret",
       (brand() / "../../../../../outside/secret.vst3").lexically_normal()},
      {"absolute", (outside / "absolute").string(), outside / "absolute.vst3"},
      {"lower case", "krnq", brand() / "krnq.vst3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.planted / "Contents");
    const PluginRow row = row_of(plug(c.slug, "1.0.0"));
    // The entry is not dropped: its row stays in the list as a plugin that is not installed, with
    // the catalog's version.
    EXPECT_EQ(row.slug, c.slug);
    EXPECT_FALSE(row.installed);
    EXPECT_EQ(row.install_locations, std::vector<std::string>{});
    EXPECT_EQ(row.install_warning, std::nullopt);
    EXPECT_EQ(row.ver, "1.0.0");
    EXPECT_EQ(row.update, std::nullopt);
  }
}

TEST_F(PluginRows, UnknownSlugsAndRepeatedEntriesKeepTheirRows) {
  copy_in(brand(), "NEWTHING.vst3");
  // The list is neither sorted nor merged. The repeated entry gets a row of its own, equal to the
  // first, and the row for KRNQ stays between them.
  const auto rows =
      build_plugin_rows(machine_.app(), {plug("NEWTHING", "1"), plug("KRNQ", "1"), plug("NEWTHING", "1")});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].slug, "NEWTHING");
  EXPECT_TRUE(rows[0].installed);
  EXPECT_EQ(rows[1].slug, "KRNQ");
  EXPECT_EQ(rows[2], rows[0]);
}

TEST(PluginRowJson, WritesKeysInOrderAndLeavesAbsentOnesOut) {
  // Only `update`, `install_warning`, `price` and `buy_url` disappear when absent. False flags and
  // the empty list of locations are written out, so a reader can count on those keys.
  const PluginRow bare{.slug = "A", .name = "N", .blurb = "B", .ver = "1"};
  EXPECT_EQ(
      json::dump_compact(to_json(bare)).value(),
      R"({"slug":"A","name":"N","blurb":"B","ver":"1","installed":false,"install_locations":[],"paid":false})");
  const PluginRow full{.slug = "A",
                       .name = "N",
                       .blurb = "B",
                       .ver = "?",
                       .installed = true,
                       .update = "2",
                       .install_locations = {"/x/A.vst3"},
                       .install_warning = "W",
                       .paid = true,
                       .price = "$1",
                       .buy_url = "https://b"};
  // The comparison is on text, so the order of the keys is part of what is checked.
  EXPECT_EQ(
      json::dump_compact(to_json(full)).value(),
      R"({"slug":"A","name":"N","blurb":"B","ver":"?","installed":true,"update":"2",)"
      R"("install_locations":["/x/A.vst3"],"install_warning":"W","paid":true,"price":"$1","buy_url":"https://b"})");
}

TEST_F(CatalogServer, TheCommandAnswersRowsOrAnEmptyArray) {
  // This fixture has only the server, so the test brings its own machine for the disk side.
  test::Machine machine;
  fs::create_directories(machine.system_folder() / "Ostrevan" / "KRNQ.vst3");
  serve(std::string(good_catalog));
  const auto answered = list_plugins_command(machine.app(), options());
  ASSERT_TRUE(answered.ok());
  // The answer is the rows' written text, byte for byte the compact form of the rows.
  const auto text = json::dump_compact(*answered);
  ASSERT_TRUE(text.ok());
  const auto answer = json::parse(*text);
  ASSERT_TRUE(answer.ok()) << *text;
  EXPECT_EQ(*text, json::dump_compact(*answer).value());
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["slug"], "KRNQ");
  EXPECT_EQ((*answer)[0]["ver"], "?");
  EXPECT_EQ((*answer)[0]["update"], "1.0.1");
  EXPECT_EQ((*answer)[1]["slug"], "MORVANTE");
  // The catalog has a null price here; the row leaves the key out and does not write null.
  EXPECT_FALSE((*answer)[1].contains("price"));
  EXPECT_FALSE((*answer)[1].contains("downloads"));

  // A failed fetch is not an error of the command: the answer is ok and holds an empty array, so
  // its caller cannot tell a failure from a catalog without plugins.
  serve(test::Reply::with_body("gone", 404));
  const auto empty = list_plugins_command(machine.app(), options());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, json::Value::array());
}

}  // namespace
}  // namespace hub::engine
