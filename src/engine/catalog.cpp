#include "engine/catalog.h"

#include <exception>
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

Result<Catalog> parse_catalog(std::string_view body) {
  std::string text = replace_invalid_utf8(body);
  // NOTE: only white space may follow the document, so dropping it first changes no answer; it spares
  // the parser a padded tail (a body may be up to 10 MiB).
  const auto end = text.find_last_not_of(" \t\r\n");
  text.resize(end == std::string::npos ? 0 : end + 1);
  auto document = json::parse(text, json::ParseOptions{.refuses_repeat = catalog_refuses_repeat});
  if (!document) return document.failure();
  return read_catalog(*document);
}

Result<Catalog> download_catalog(const CatalogOptions& options) {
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
  auto catalog = parse_catalog(response->body);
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

std::vector<PluginRow> build_plugin_rows(const AppData& app, const std::vector<CatPlug>& plugins) {
  const TextMap installed = load_installed_versions(app);
  // The settings and the known folders once for the whole listing: a catalog may hold many thousands
  // of rows, and each folder comparison resolves both paths on the disk.
  const Vst3Folders folders = resolve_vst3_folders(app);
  std::vector<PluginRow> rows;
  rows.reserve(plugins.size());
  for (const auto& plug : plugins) {
    PluginRow row;
    row.slug = plug.slug;
    row.name = plug.name;
    row.blurb = plug.blurb;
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
      row.ver = plug.version;
    } else if (recorded == installed.end()) {
      row.ver = "?";
      row.update = plug.version;
    } else {
      // Any difference offers the catalog's release, a lower one included: the catalog is the truth.
      row.ver = recorded->second;
      if (recorded->second != plug.version) row.update = plug.version;
    }
    row.paid = plug.paid;
    row.price = plug.price;
    row.buy_url = plug.buy_url;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<PluginRow> list_plugins(const AppData& app, const CatalogOptions& options) {
  return build_plugin_rows(app, fetch_catalog(options));
}

Result<json::Value> list_plugins_command(const AppData& app, const CatalogOptions& options) {
  // NOTE: the page reads an empty array as "catalog unavailable"; that is the only failure it knows,
  // so an exception of the work becomes that answer too instead of an error sentence.
  try {
    json::Value rows = json::Value::array();
    for (const auto& row : list_plugins(app, options)) rows.push_back(to_json(row));
    return rows;
  } catch (const std::exception&) {
    return json::Value::array();
  } catch (...) {
    return json::Value::array();
  }
}

}  // namespace hub::engine
