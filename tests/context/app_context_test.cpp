/*
 * Checks the built application context against literal values and the live site settings, and
 * checks the asset table and the version parser next to it. Tests that need the context share one
 * instance, built from the product assets at first use, so a change to the product data has to be
 * repeated here. The page tests pass the asset table, or the shell options made from the context,
 * to the shell's request resolver and compare what a page would receive. Script hashes are
 * recomputed from the stored bytes, so the table's own list is never its own proof.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "core/overrides.h"
#include "hub/build_config.h"

namespace {

using hub::context::build_app_context;
using hub::context::page_may_use;

// The function-local static is built on the first call and lives until the process ends, so
// references kept by tests stay valid. The check of ok() runs on every call, so each test that
// uses the context reports a failed build itself.
const hub::context::AppContext& context() {
  static const auto built = build_app_context(hub::context::product_assets());
  EXPECT_TRUE(built.ok());
  return built.value();
}

// Gives the form a content security policy uses for a script hash: the SHA-256 digest in Base64,
// prefixed and inside single quotes.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 needs four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // NUL. For the 32-byte digest that is 4 * (34 / 3) + 1 = 4 * 11 + 1 = 45.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  // The returned count leaves out the NUL, so this cuts 45 down to 44 and keeps the NUL out of the
  // quoted text.
  encoded.resize(static_cast<std::size_t>(written));
  return "'sha256-" + encoded + "'";
}

TEST(AppContext, IdentityWindowAndUpdater) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Ostrevan Hub");
  EXPECT_EQ(c.identity.version, "0.3.7");
  EXPECT_EQ(c.identity.semantic_version.major, 0u);
  EXPECT_EQ(c.identity.semantic_version.minor, 3u);
  EXPECT_EQ(c.identity.semantic_version.patch, 7u);
  EXPECT_EQ(c.identity.identifier, "com.dadezazuz.hub");
  EXPECT_EQ(c.identity.main_executable, "hub");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "Ostrevan Hub");
  EXPECT_EQ(c.main_window.width, 960);
  EXPECT_EQ(c.main_window.height, 640);
  EXPECT_EQ(c.main_window.min_width, 820);
  EXPECT_EQ(c.main_window.min_height, 540);
  EXPECT_EQ(c.main_window.url_path, "index.html");
  // A fatal check, because the next line indexes the first endpoint.
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // Built from site_origin() rather than a literal, so the expectation follows the site that is in
  // effect for this run.
  EXPECT_EQ(c.updater.endpoints[0], hub::site_origin() + "/downloads/hub/latest.json");
  const auto options = c.shell_options();
  EXPECT_EQ(options.identifier, "com.dadezazuz.hub");
  EXPECT_EQ(options.app_version, "0.3.7");
  // Compares addresses: the options must point at the one shared table, not at a copy.
  EXPECT_EQ(options.assets, &hub::context::product_assets());
}

TEST(AppContext, TheIconIsAPngAndBecomesTheWindowIcon) {
  const auto& c = context();
  // 24 bytes cover the 8-byte PNG signature and the first chunk's length, type, width and height,
  // four bytes each.
  ASSERT_GE(c.icon_png.size(), 24u);
  EXPECT_EQ(c.icon_png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(c.main_window.icon_png, c.icon_png);
}

TEST(PagePermissions, TheFourBridgeFacilitiesAndNothingElse) {
  const auto& p = context().permissions;
  EXPECT_TRUE(p.application_commands);
  struct Case {
    const char* window;
    const char* facility;
    bool allowed;
  };
  // The refusals cover three ways to miss: another window asking for an allowed facility, the main
  // window asking for one that is not granted, and a granted name in different letter case.
  // opener.openPath is refused although opener.openUrl is allowed, so a shared prefix grants
  // nothing.
  const Case cases[] = {
      {"main", "core.invoke", true},      {"main", "event.listen", true},
      {"main", "opener.openUrl", true},   {"main", "app.getVersion", true},
      {"other", "core.invoke", false},    {"main", "process.exit", false},
      {"main", "process.restart", false}, {"main", "updater.check", false},
      {"main", "dialog.open", false},     {"main", "autostart.enable", false},
      {"main", "window.close", false},    {"main", "window.hide", false},
      {"main", "window.show", false},     {"main", "opener.openPath", false},
      {"main", "Core.Invoke", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_may_use(p, c.window, c.facility), c.allowed) << c.window << " " << c.facility;
  }
  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  // Vector equality also fixes the order of the patterns, not only their presence.
  EXPECT_EQ(p.opener_scope, scope);
  EXPECT_TRUE(hub::shell::opener_scope_allows(p.opener_scope, "https://www.ostrevan.com/account"));
  EXPECT_TRUE(hub::shell::opener_scope_allows(p.opener_scope, "mailto:support@ostrevan.com"));
  EXPECT_FALSE(hub::shell::opener_scope_allows(p.opener_scope, "file:///etc/passwd"));
}

TEST(ProductAssets, ThePageIsServedWithHashesDerivedFromItsScripts) {
  const auto& table = hub::context::product_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  const auto served = hub::shell::resolve_request(table, "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->content_type, "text/html");
  for (const auto& [name, value] : served->headers()) EXPECT_NE(name, "Content-Security-Policy");

  // The expected list comes from the bytes a lookup returns, so a script changed without its hash
  // is noticed.
  std::vector<std::string> expected;
  for (const auto& entry : table.entries()) {
    EXPECT_TRUE(entry.key.starts_with("/"));
    if (!entry.key.ends_with(".js") && !entry.key.ends_with(".mjs")) continue;
    const auto bytes = table.lookup(entry.key);
    ASSERT_TRUE(bytes.has_value()) << entry.key;
    expected.push_back(script_hash(*bytes));
  }
  // Sorting removes the influence of entry order. The table's hashes are not sorted here, so they
  // must already come in ascending order, and a missing or surplus hash fails the comparison too.
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> hashes(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(hashes, expected);
}

TEST(PageSettings, TheShellServesTheSettingsModuleOfTheEffectiveSiteInPlaceOfTheFile) {
  const auto options = context().shell_options();
  // The query after the question mark must not hinder the match, and the generated file must win
  // over the asset table.
  const auto served =
      hub::shell::resolve_request(*options.assets, options.generated_files, "/settings.js?v=hub-036");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->content_type, "text/javascript");
  EXPECT_EQ(served->bytes,
            "// Written by the Hub at start from its effective settings.\nexport const SITE_ORIGIN = \"" +
                hub::site_origin() +
                "\";\nexport const settings = Object.freeze({ siteOrigin: SITE_ORIGIN, accountUrl: \"" +
                hub::account_url() + "\", accountKey: \"" +
                std::string(hub::config::account_publishable_key) + "\" });\nexport default settings;\n");
  // Each value is a string literal, whatever it holds.
  EXPECT_EQ(hub::context::page_settings_script("https://a\"b\\c", "https://u", "k</script>"),
            "// Written by the Hub at start from its effective settings.\nexport const SITE_ORIGIN = "
            "\"https://a\\\"b\\\\c\";\nexport const settings = Object.freeze({ siteOrigin: SITE_ORIGIN, "
            "accountUrl: \"https://u\", accountKey: \"k</script>\" });\nexport default settings;\n");
}

TEST(SemanticVersion, Parsing) {
  using hub::context::parse_semantic_version;
  const auto v = parse_semantic_version("10.0.12");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->patch, 12u);
  // Exactly three plain numbers are accepted. A lone 0 is a valid part, as in 10.0.12, but 01 is
  // not; signs, empty parts, a fourth part and a trailing space are refused as well.
  for (const char* bad : {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3.4", "1.-2.3", "a.b.c", "1.2.3 ", "1..3"}) {
    const auto parsed = parse_semantic_version(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    // The input is echoed unchanged, so the empty text gives a message that ends in a space.
    EXPECT_EQ(parsed.error(), std::string("Invalid version ") + bad);
  }
}

}  // namespace
