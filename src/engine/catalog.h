// The catalog and the library rows: the records of the maker's catalog.json (`Catalog`, `CatPlug`,
// `Downloads`, `Artifact`), the fetch of that document from the site, and `list_plugins`, which joins
// it with the installed versions of installed.json and the copies found in the known VST3 folders into
// one `PluginRow` per catalog entry.
// Threads: fetch_catalog and list_plugins block (network, disk) and belong on the blocking pool or the
// install worker; any number may run at once; they share nothing, take no lock and cache nothing.
// It must never report a catalog failure as anything but an empty list, write a file, or drop, merge
// or reorder catalog entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "engine/download_checks.h"  // Artifact
#include "platform/base/result.h"
#include "platform/base/utf8.h"
#include "platform/json/json.h"

namespace hub::engine {

// Where the catalog lives on the site, and the limits of its fetch.
inline constexpr std::string_view catalog_path = "/hub/catalog.json";
inline constexpr std::chrono::milliseconds catalog_timeout{12'000};
inline constexpr std::uint64_t catalog_max_bytes = 10'485'760;  // after content decoding
inline constexpr int catalog_max_redirects = 5;

// The download addresses of one release by platform; only `win` is used here. Null reads as absent.
struct Downloads {
  std::optional<std::string> mac{};
  std::optional<std::string> win{};
  std::optional<std::string> linux{};

  bool operator==(const Downloads&) const = default;
};

// One catalog entry.
struct CatPlug {
  std::string slug{};
  std::string name{};
  std::string blurb{};
  std::string version{};  // free text
  Downloads downloads{};
  // Platform key ("mac", "win", "linux" or any other) to the expected archive; a key given twice in the
  // document keeps its last value.
  std::map<std::string, Artifact> artifacts{};
  bool paid = false;
  std::optional<std::string> price{};
  std::optional<std::string> buy_url{};
};

// The root of catalog.json.
struct Catalog {
  std::vector<CatPlug> plugins{};  // document order = row order
};

// How fetch_catalog reaches the site. The defaults are the product's; tests shorten the time-out and
// point the origin and the CA at a loopback server.
struct CatalogOptions {
  std::optional<std::string> origin{};                   // none: hub::site_origin()
  std::chrono::milliseconds timeout = catalog_timeout;   // the whole exchange, connect to last byte
  std::optional<std::filesystem::path> extra_ca_file{};  // none: hub::extra_ca_file()
};

// Reads one catalog entry (a JSON object) by the catalog's rules: unknown keys ignored; `slug`, `name`,
// `blurb`, `version` required strings; `downloads` and `artifacts` optional objects (not null); `paid`
// an optional boolean (not null); `price` and `buy_url` strings or null. Errors name the key.
Result<CatPlug> read_cat_plug(const json::Value& value);

// Parses a whole catalog document: invalid UTF-8 replaced first, then one strict JSON document (a key
// that a record defines, given twice in one object, is invalid; a repeat of any other key is ignored
// with it, and inside `artifacts` the last value wins; only white space after it), then the records. All or
// nothing: one bad entry fails the whole catalog.
Result<Catalog> parse_catalog(std::string_view body);

// The same reading, entry by entry: each entry, once read, goes to `each` in document order, and no
// document tree of the whole catalog is held. The whole is still all or nothing: on a failure the
// entries handed so far are the caller's to drop.
Result<void> read_catalog_entries(std::string_view body, const std::function<void(CatPlug)>& each);

// One GET of origin + "/hub/catalog.json" (HTTPS only, at most five redirects, gzip accepted and
// decoded, the whole exchange within options.timeout, at most catalog_max_bytes of decoded body,
// a final status of 400 or above refused) parsed with parse_catalog. The failure says why (network,
// status, size or parse) for tests and diagnostics; the product's callers use fetch_catalog.
Result<Catalog> download_catalog(const CatalogOptions& options = {});

// The catalog entries in document order, or an empty list on any failure. Never reports an error,
// writes nothing, caches nothing, logs nothing. Callers: list_plugins and the job runner.
std::vector<CatPlug> fetch_catalog(const CatalogOptions& options = {});

// One library row as the page receives it.
struct PluginRow {
  std::string slug{};
  std::string name{};
  std::string blurb{};
  std::string ver{};  // the recorded version, "?" or the catalog version
  bool installed = false;
  std::optional<std::string> update{};  // the catalog version when an update is offered
  std::vector<std::string> install_locations{};
  std::optional<std::string> install_warning{};  // plugin_destination's refusal
  bool paid = false;
  std::optional<std::string> price{};
  std::optional<std::string> buy_url{};

  bool operator==(const PluginRow&) const = default;
};

// The row's JSON object, keys in the order of the struct; absent optional keys are left out (never
// written as null).
json::Value to_json(const PluginRow& row);

// The rows of `plugins` (one per entry, in order, none dropped or merged) against the disk and the
// installed versions as they are now: the settings and the known folders resolved once for all rows
// (resolve_vst3_folders), then per row the copies through installed_bundle_copies and the warning from
// plugin_destination on those copies; versions from load_installed_versions (lenient: an unreadable
// installed.json counts as no records). Never fails.
std::vector<PluginRow> build_plugin_rows(const AppData& app, const std::vector<CatPlug>& plugins);

// fetch_catalog, then build_plugin_rows. An unavailable catalog gives no rows.
std::vector<PluginRow> list_plugins(const AppData& app, const CatalogOptions& options = {});

// The body of the page command `list_plugins` (run on the blocking pool): the rows as a JSON array,
// answered as its written text (json::written_text) so that a catalog near its cap never becomes a
// document tree of rows; the catalog is read entry by entry (read_catalog_entries) and all of it is
// checked before the first row is looked up. It never answers with an error: any failure, an exception
// of the blocking work included, is `[]`.
Result<json::Value> list_plugins_command(const AppData& app, const CatalogOptions& options = {});

}  // namespace hub::engine
