#include "engine/catalog.h"

#include <deque>
#include <exception>
#include <functional>
#include <set>
#include <utility>

#include "core/overrides.h"
#include "engine/install_queue.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/json/reader.h"
#include "platform/net/http_client.h"

namespace hub::engine {
namespace {

Result<Artifact> read_artifact(const json::Value& value) {
  json::ObjectReader in(value);
  Artifact artifact;
  artifact.sha256 = in.text("sha256");
  artifact.size_bytes = in.integer<std::uint64_t>("size_bytes");
  if (auto done = in.finish(); !done) return done.failure();
  return artifact;
}

Result<Downloads> read_downloads(const json::Value& value) {
  json::ObjectReader in(value);
  Downloads downloads;
  downloads.mac = in.optional_text("mac");
  downloads.win = in.optional_text("win");
  downloads.linux = in.optional_text("linux");
  if (auto done = in.finish(); !done) return done.failure();
  return downloads;
}

// The platform map of `artifacts`: any key, each value an Artifact. The parser has already let the last
// of a repeated key win. A key is the site's text, so an error says what is wrong without naming it.
Result<std::map<std::string, Artifact>> read_artifacts(const json::Value& value) {
  if (!value.is_object()) return fail("expected a JSON object");
  std::map<std::string, Artifact> artifacts;
  for (const auto& [platform, item] : value.items()) {
    auto artifact = read_artifact(item);
    if (!artifact) return fail("a platform's artifact: " + artifact.error());
    artifacts.insert_or_assign(platform, std::move(artifact).value());
  }
  return artifacts;
}

// The keys each record defines, by the member names that lead to it. A repeat of one of them makes
// the document invalid; any other key is ignored, so its repeats are too, and the platform keys of
// `artifacts` keep their last value.
bool catalog_refuses_repeat(const std::vector<std::string>& path, const std::string& key) {
  static const std::set<std::string, std::less<>> catalog_keys = {"plugins"};
  static const std::set<std::string, std::less<>> entry_keys = {
      "slug", "name", "blurb", "version", "downloads", "artifacts", "paid", "price", "buy_url"};
  static const std::set<std::string, std::less<>> downloads_keys = {"mac", "win", "linux"};
  static const std::set<std::string, std::less<>> artifact_keys = {"sha256", "size_bytes"};
  const std::set<std::string, std::less<>>* defined = nullptr;
  if (path.empty()) {
    defined = &catalog_keys;
  } else if (path[0] != "plugins") {
    return false;
  } else if (path.size() == 1) {
    defined = &entry_keys;
  } else if (path.size() == 2 && path[1] == "downloads") {
    defined = &downloads_keys;
  } else if (path.size() == 3 && path[1] == "artifacts") {
    defined = &artifact_keys;
  }
  return defined != nullptr && defined->contains(key);
}

Result<Catalog> read_catalog(const json::Value& value) {
  json::ObjectReader in(value);
  Catalog catalog;
  catalog.plugins = in.list("plugins", read_cat_plug);
  if (auto done = in.finish(); !done) return done.failure();
  return catalog;
}

}  // namespace

Result<CatPlug> read_cat_plug(const json::Value& value) {
  json::ObjectReader in(value);
  CatPlug plug;
  plug.slug = in.text("slug");
  plug.name = in.text("name");
  plug.blurb = in.text("blurb");
  plug.version = in.text("version");
  // NOTE: `downloads` and `artifacts` may be left out but not given as null; record() refuses a null
  // value (it is not an object), so it is called only when the key is present.
  if (in.optional_value("downloads") != nullptr) plug.downloads = in.record("downloads", read_downloads);
  if (in.optional_value("artifacts") != nullptr) plug.artifacts = in.record("artifacts", read_artifacts);
  plug.paid = in.boolean_or("paid", false);
  plug.price = in.optional_text("price");
  plug.buy_url = in.optional_text("buy_url");
  if (auto done = in.finish(); !done) return done.failure();
  return plug;
}

Result<void> read_catalog_entries(std::string_view body, const std::function<void(CatPlug)>& each) {
  // A valid body, the usual case, is parsed where it lies; only one with bytes to replace is copied.
  std::string replaced;
  if (!is_valid_utf8(body)) {
    replaced = replace_invalid_utf8(body);
    body = replaced;
  }
  // NOTE: only white space may follow the document, so dropping it first changes no answer; it spares
  // the parser a padded tail (a body may be up to 10 MiB).
  const auto end = body.find_last_not_of(" \t\r\n");
  body = body.substr(0, end == std::string_view::npos ? 0 : end + 1);
  std::size_t index = 0;
  const json::ParseOptions options{
      .refuses_repeat = catalog_refuses_repeat,
      .elements_at = {"plugins"},
      .element = [&](json::Value entry) -> Result<void> {
        auto plug = read_cat_plug(entry);
        if (!plug) return fail("`plugins` item " + std::to_string(index) + ": " + plug.error());
        ++index;
        each(std::move(plug).value());
        return ok();
      }};
  auto document = json::parse(body, options);
  if (!document) return document.failure();
  // The entries went by; what is left is the root with an empty list, checked as a whole catalog.
  auto rest = read_catalog(*document);
  if (!rest) return rest.failure();
  return ok();
}

Result<Catalog> parse_catalog(std::string_view body) {
  Catalog catalog;
  auto read =
      read_catalog_entries(body, [&catalog](CatPlug plug) { catalog.plugins.push_back(std::move(plug)); });
  if (!read) return read.failure();
  return catalog;
}

namespace {

// The body of catalog.json from the site, or why not (network, status, size).
Result<std::string> download_catalog_body(const CatalogOptions& options) {
  net::Request request;
  request.method = net::Method::get;
  request.url = options.origin.value_or(site_origin()) + std::string(catalog_path);

  net::Options policy;
  policy.total_timeout = options.timeout;
  policy.connect_timeout = options.timeout;
  policy.max_redirects = catalog_max_redirects;
  policy.decode_content = true;
  policy.max_body_bytes = catalog_max_bytes;
  if (options.extra_ca_file) {
    policy.extra_ca_file = *options.extra_ca_file;
  } else if (auto ca = extra_ca_file()) {
    policy.extra_ca_file = *ca;
  }

  auto response = net::fetch(request, policy);
  if (!response) return fail("catalog request failed: " + response.error());
  if (response->status >= 400)
    return fail("catalog request failed with status " + std::to_string(response->status));
  return std::move(response->body);
}

}  // namespace

Result<Catalog> download_catalog(const CatalogOptions& options) {
  auto body = download_catalog_body(options);
  if (!body) return body.failure();
  auto catalog = parse_catalog(*body);
  if (!catalog) return fail("invalid catalog: " + catalog.error());
  return catalog;
}

std::vector<CatPlug> fetch_catalog(const CatalogOptions& options) {
  auto catalog = download_catalog(options);
  if (!catalog) return {};
  return std::move(catalog).value().plugins;
}

json::Value to_json(const PluginRow& row) {
  json::Value out = json::Value::object();
  out["slug"] = row.slug;
  out["name"] = row.name;
  out["blurb"] = row.blurb;
  out["ver"] = row.ver;
  out["installed"] = row.installed;
  if (row.update) out["update"] = *row.update;
  out["install_locations"] = row.install_locations;
  if (row.install_warning) out["install_warning"] = *row.install_warning;
  out["paid"] = row.paid;
  if (row.price) out["price"] = *row.price;
  if (row.buy_url) out["buy_url"] = *row.buy_url;
  return out;
}

namespace {

// What a library row takes of a catalog entry: a listing keeps only this of each entry (not its
// downloads and artifacts) between the catalog's last byte and the row.
struct ListedEntry {
  std::string slug;
  std::string name;
  std::string blurb;
  std::string version;
  bool paid = false;
  std::optional<std::string> price;
  std::optional<std::string> buy_url;
};

// One row against the folders and the records that the whole listing resolved once; `Entry` is a
// CatPlug or a ListedEntry, whose texts move into the row.
template <class Entry>
PluginRow row_of(const Vst3Folders& folders, const TextMap& installed, Entry plug) {
  PluginRow row;
  // NOTE: the slug is joined onto every plugin folder; one that is no product identifier (a "..",
  // a "/") could name a place outside them, so such a row is never looked up: not installed.
  if (is_valid_slug(plug.slug)) {
    const auto copies = installed_bundle_copies(folders, plug.slug);
    for (const auto& copy : copies) row.install_locations.push_back(display_path(copy));
    if (auto destination = plugin_destination(folders, plug.slug, copies); !destination)
      row.install_warning = destination.error();
  }
  row.installed = !row.install_locations.empty();

  const auto recorded = installed.find(plug.slug);
  if (!row.installed) {
    row.ver = std::move(plug.version);
  } else if (recorded == installed.end()) {
    row.ver = "?";
    row.update = std::move(plug.version);
  } else {
    // Any difference offers the catalog's release, a lower one included: the catalog is the truth.
    row.ver = recorded->second;
    if (recorded->second != plug.version) row.update = std::move(plug.version);
  }
  row.slug = std::move(plug.slug);
  row.name = std::move(plug.name);
  row.blurb = std::move(plug.blurb);
  row.paid = plug.paid;
  row.price = std::move(plug.price);
  row.buy_url = std::move(plug.buy_url);
  return row;
}

// The settings and the known folders once for the whole listing: a catalog may hold many thousands
// of rows, and each folder comparison resolves both paths on the disk.
struct Listing {
  TextMap installed;
  Vst3Folders folders;
};

Listing start_listing(const AppData& app) {
  return {load_installed_versions(app), resolve_vst3_folders(app)};
}

// The rows of the catalog at the site as the JSON text of one array, or why the catalog can't be had.
// Holds the catalog's entries (not its document tree) and the text, never the rows' tree: a catalog
// near its cap would otherwise cost hundreds of MiB. Every entry is read and checked before the first
// row is looked up; the disk is then looked at row by row, as the rows are written.
Result<std::string> list_plugins_text(const AppData& app, const CatalogOptions& options) {
  std::deque<ListedEntry> entries;
  {
    auto body = download_catalog_body(options);
    if (!body) return body.failure();
    auto read = read_catalog_entries(*body, [&entries](CatPlug plug) {
      entries.push_back(ListedEntry{std::move(plug.slug), std::move(plug.name), std::move(plug.blurb),
                                    std::move(plug.version), plug.paid, std::move(plug.price),
                                    std::move(plug.buy_url)});
    });
    if (!read) return read.failure();
  }
  const Listing listing = start_listing(app);
  std::string text = "[";
  while (!entries.empty()) {
    auto row =
        json::dump_compact(to_json(row_of(listing.folders, listing.installed, std::move(entries.front()))));
    if (!row) return row.failure();
    entries.pop_front();
    if (text.size() > 1) text += ',';
    text += *row;
  }
  text += ']';
  return text;
}

}  // namespace

std::vector<PluginRow> build_plugin_rows(const AppData& app, const std::vector<CatPlug>& plugins) {
  const Listing listing = start_listing(app);
  std::vector<PluginRow> rows;
  rows.reserve(plugins.size());
  for (const auto& plug : plugins) rows.push_back(row_of(listing.folders, listing.installed, CatPlug(plug)));
  return rows;
}

std::vector<PluginRow> list_plugins(const AppData& app, const CatalogOptions& options) {
  return build_plugin_rows(app, fetch_catalog(options));
}

Result<json::Value> list_plugins_command(const AppData& app, const CatalogOptions& options) {
  // NOTE: the page reads an empty array as "catalog unavailable"; that is the only failure it knows,
  // so an exception of the work becomes that answer too instead of an error sentence.
  try {
    auto text = list_plugins_text(app, options);
    if (!text || *text == "[]") return json::Value::array();
    return json::written_text(*text);
  } catch (const std::exception&) {
    return json::Value::array();
  } catch (...) {
    return json::Value::array();
  }
}

}  // namespace hub::engine
