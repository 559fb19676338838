/*
 * Gathers build constants, the effective site settings and the embedded icon into one AppContext
 * value, which the shell and the page's permission check then read. build_app_context parses the
 * version before filling anything, so a malformed one returns a failure and no partly filled
 * context. The page's settings module is generated here as text and kept in the context;
 * shell_options later hands it over together with the asset table and the opener scope.
 */
#include "context/app_context.h"

#include <charconv>
#include <iostream>

#include "core/overrides.h"
#include "hub/build_config.h"
#include "platform/json/json.h"

namespace hub::context {

namespace detail {
// The icon, embedded beside this file.
const shell::AssetTable& icon_assets();
}  // namespace detail

namespace {

constexpr std::string_view update_feed_path = "/downloads/hub/latest.json";
constexpr std::string_view icon_key = "/icon.png";

// An unsigned target makes from_chars refuse signs, and the end check refuses trailing characters:
// "12a" stops at the "a". A number too large for unsigned gives none as well. "0" passes, "07"
// does not.
std::optional<unsigned> parse_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  // A missing first dot is carried on as npos, so the single test below covers text with no dot
  // and text with one.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("Invalid version " + std::string(text));
  const auto major = parse_part(text.substr(0, first));
  // For "0.3.7" the dots are at 1 and 3, so the middle part starts at 2 and has length 3 - 1 - 1 =
  // 1.
  const auto minor = parse_part(text.substr(first + 1, second - first - 1));
  const auto patch = parse_part(text.substr(second + 1));
  if (!major || !minor || !patch) return fail("Invalid version " + std::string(text));
  return SemanticVersion{*major, *minor, *patch};
}

// An empty facility list refuses everything. The opener scope and application_commands play no
// part in this answer.
bool page_may_use(const PagePermissions& permissions, std::string_view window, std::string_view facility) {
  if (window != permissions.window) return false;
  for (const auto& allowed : permissions.bridge_facilities) {
    if (allowed == facility) return true;
  }
  return false;
}

shell::ShellOptions AppContext::shell_options() const {
  shell::ShellOptions options;
  options.identifier = identity.identifier;
  options.app_version = identity.version;
  options.assets = assets;
  options.opener_scope = permissions.opener_scope;
  options.generated_files.emplace(page_settings_key, page_settings_js);
  return options;
}

std::string page_settings_script(std::string_view site_origin, std::string_view account_url,
                                 std::string_view account_key) {
  // Dumping through JSON adds the quotes and escapes quotes and backslashes inside the text, so a
  // value cannot end its literal early and break the module.
  const auto literal = [](std::string_view text) { return json::Value(std::string(text)).dump(); };
  return "// Written by the Hub at start from its effective settings.\nexport const SITE_ORIGIN = " +
         literal(site_origin) +
         ";\nexport const settings = Object.freeze({ siteOrigin: SITE_ORIGIN, accountUrl: " +
         literal(account_url) + ", accountKey: " + literal(account_key) + " });\nexport default settings;\n";
}

Result<AppContext> build_app_context(const shell::AssetTable& assets) {
  AppContext context;
  auto version = parse_semantic_version(config::version);
  if (!version) return version.failure();
  context.identity = Identity{
      .product_name = std::string(config::product_name),
      .version = std::string(config::version),
      .semantic_version = *version,
      .identifier = std::string(config::identifier),
      .main_executable = "hub",
      .package_name = "hub",
      .authors = "Ostrevan",
      .description = "Ostrevan Hub installs, updates and repairs Ostrevan's audio plugins.",
  };

  context.main_window.label = "main";
  context.main_window.title = std::string(config::product_name);
  context.main_window.width = 960;
  context.main_window.height = 640;
  context.main_window.min_width = 820;
  context.main_window.min_height = 540;
  context.main_window.url_path = "index.html";

  // site_origin() has its trailing slashes removed and the path begins with one, so the joined
  // address has exactly one slash between them.
  context.updater.endpoints = {site_origin() + std::string(update_feed_path)};
  context.updater.pubkey = update_pubkey();

  if (auto icon = detail::icon_assets().lookup(icon_key)) {
    context.icon_png = std::move(*icon);
  } else {
    std::cerr << icon_warning_prefix << "the embedded icon is missing or corrupt\n";
  }
  // Copied after the branch above, so the window and the context hold the same bytes, or are both
  // empty without an icon.
  context.main_window.icon_png = context.icon_png;

  // Kept equal to main_window.label; page_may_use refuses a window of any other name.
  context.permissions.window = "main";
  context.permissions.application_commands = true;
  context.permissions.bridge_facilities = {std::string(facility_invoke), std::string(facility_listen),
                                           std::string(facility_open_url), std::string(facility_version)};
  context.permissions.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};

  // Only the address is kept, so the table must outlive the context and its copies.
  context.assets = &assets;
  context.page_settings_js =
      page_settings_script(site_origin(), account_url(), config::account_publishable_key);
  return context;
}

}  // namespace hub::context
