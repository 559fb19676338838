// The application context: the fixed description the shell is built from.
//
// Owns the product identity, the window `main`, the updater settings, the default window icon, the
// page's permissions and a reference to the embedded asset table of the page (web/). Every value is
// a constant of this build; building it only copies them, parses the version and loads the icon.
// Built once at start on the context thread, then read-only and shared by every thread.
// It never reads the disk or the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace hub::context {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// "MAJOR.MINOR.PATCH" with decimal parts without leading zeros; fails with
// "Invalid version {text}" for anything else.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;  // "Ostrevan Hub"
  std::string version;       // "0.3.7"
  SemanticVersion semantic_version;
  std::string identifier;       // com.dadezazuz.hub: names the app-data folder and the single instance
  std::string main_executable;  // "hub"
  std::string package_name;     // "hub"
  std::string authors;          // "Ostrevan"
  std::string description;
};

// The self-update facility's settings: one feed address and the minisign public key (standard base64
// of the two-line key file), both build settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// What the page of the window `main` may reach: every application command, and of the shell only the
// four bridge facilities; the opener only inside its address scope. Nothing else: no dialogs, no start
// at login, no window changes, and no process exit, restart or updater (they would bypass the
// application's quit and update interlock).
struct PagePermissions {
  std::string window;
  bool application_commands = true;
  std::vector<std::string> bridge_facilities;
  std::vector<std::string> opener_scope;
};

// The four facilities, by the bridge's member names.
inline constexpr std::string_view facility_invoke = "core.invoke";
inline constexpr std::string_view facility_listen = "event.listen";
inline constexpr std::string_view facility_open_url = "opener.openUrl";
inline constexpr std::string_view facility_version = "app.getVersion";

// Whether the page of `window` may use a bridge facility (exact name).
bool page_may_use(const PagePermissions& permissions, std::string_view window, std::string_view facility);

struct AppContext {
  Identity identity;
  shell::WindowSettings main_window;
  UpdaterSettings updater;
  // PNG bytes of the default window icon (also the tray icon); empty when it could not be loaded.
  std::string icon_png;
  PagePermissions permissions;
  // The page's files; static data of the executable.
  const shell::AssetTable* assets = nullptr;

  // The page's settings module ("/settings.js"), written from the effective settings so that the
  // page names the same site as the back end.
  std::string page_settings_js;

  // What the shell is built with.
  shell::ShellOptions shell_options() const;
};

// The key under which the page imports its settings module.
inline constexpr std::string_view page_settings_key = "/settings.js";

// The settings module's text: `SITE_ORIGIN` and a frozen `settings` object (site origin, account
// service address and publishable key), each value a JSON string literal.
std::string page_settings_script(std::string_view site_origin, std::string_view account_url,
                                 std::string_view account_key);

// Builds the context around the page's asset table. Fails only when a constant is malformed (the
// version). A missing icon is not a failure: one warning on standard error and no icon.
Result<AppContext> build_app_context(const shell::AssetTable& assets);

// The warning's opening words when the icon cannot be loaded; the reason follows.
inline constexpr std::string_view icon_warning_prefix =
    "failed to load the default window icon from the application icon resource: ";

// The page's embedded asset table (every file of web/).
const shell::AssetTable& product_assets();

}  // namespace hub::context
