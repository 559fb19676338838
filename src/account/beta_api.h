// Beta distribution on the account side: the one request to the maker's beta API (the catalog without a
// query, a signed download plan with one), the beta catalog completed with the installed state, and the
// account's beta access grants from the hosted project's database.
// All of them block for one HTTPS exchange: run them on the blocking pool or the install worker, never
// on the UI or command thread. They keep nothing between calls and retry nothing.
// They must never: follow a redirect (the bearer token would travel on to another server), parse the
// body of a redirect, or put the token into a sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/store.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::account {

// Seconds since the Unix epoch, negative before 1970.
using SecondsClock = std::function<std::int64_t()>;
// The system clock in whole seconds (rounded down, also before 1970).
std::int64_t system_seconds();

// Where and how the beta requests go. A default-made value holds the product's settings (with their
// test overrides); tests change single fields.
struct BetaOptions {
  BetaOptions();

  std::string site_origin;       // the beta API's origin, no trailing slash
  std::string account_url;       // the hosted project: grants table and archive storage
  std::string publishable_key;   // sent as `apikey` to the grants table
  std::string verification_key;  // the plan key as standard base64 text, decoded when a plan is checked
  SecondsClock clock;
  std::chrono::milliseconds api_timeout{30'000};
  std::chrono::milliseconds access_timeout{20'000};
  std::chrono::milliseconds archive_timeout{120'000};
  std::optional<std::string> extra_ca_file;  // tests only
};

inline constexpr std::uint64_t beta_api_body_limit = 2ull * 1024 * 1024;
inline constexpr std::uint64_t beta_access_body_limit = 10ull * 1024 * 1024;

inline constexpr std::string_view beta_unreachable_sentence =
    "Could not connect to beta distribution. Check your connection and retry.";
inline constexpr std::string_view beta_unreadable_sentence = "Could not read beta release information";
inline constexpr std::string_view beta_sign_in_again_sentence = "Sign in again to access beta releases.";
inline constexpr std::string_view beta_no_access_sentence =
    "This account does not currently have access to this beta.";
inline constexpr std::string_view beta_unavailable_sentence =
    "Beta distribution is not available yet. Your installed copy was not changed.";
inline constexpr std::string_view beta_changed_sentence =
    "This beta changed or graduated. Refresh the library before installing.";
inline constexpr std::string_view beta_load_failed_sentence =
    "Could not load beta releases. Try again later.";

inline constexpr std::string_view invalid_beta_catalog_sentence = "Invalid beta catalog";
inline constexpr std::string_view invalid_beta_plugin_sentence = "Invalid beta plugin";
inline constexpr std::string_view invalid_beta_identifier_sentence = "Invalid beta identifier";
inline constexpr std::string_view missing_beta_version_sentence = "Missing beta version";

inline constexpr std::string_view beta_access_unreadable_sentence = "Could not read beta access";
inline constexpr std::string_view beta_access_invalid_sentence = "Invalid beta access response";
inline constexpr std::string_view beta_access_expired_sentence =
    "Your session expired. Sign in again to view beta access.";
inline constexpr std::string_view beta_access_unloaded_sentence =
    "Beta access could not be loaded. Check your connection and retry.";

// GETs {site}/api/hub-beta{query} with "Authorization: Bearer {token}" and answers the parsed JSON
// value (any value). `query` is empty or begins with "?". Fails with one of the beta_* sentences above:
// no answer at all is beta_unreachable_sentence; a redirect, an unreadable or unparsable success body
// and a body over 2 MiB are beta_unreadable_sentence; statuses of 400 and more map to theirs.
Result<json::Value> beta_api_get(std::string_view access_token, std::string_view query,
                                 const BetaOptions& options = {});

// The body of `get_beta_catalog`: the service's catalog with every `plugins` element completed with the
// installed state of this machine (folders and installed.json as they are now); every other member
// passes through. Fails with beta_api_get's sentences or the catalog's own.
Result<json::Value> beta_catalog(const AppData& app, std::string_view access_token,
                                 const BetaOptions& options = {});

// The body of `get_beta_access`: {"configured": bool, "grants": [rows as the table answered them]}.
Result<json::Value> beta_access(std::string_view access_token, const BetaOptions& options = {});

}  // namespace hub::account
