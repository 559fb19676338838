// Account service requests: the token request of every sign-in (password, refresh token, Google's
// PKCE code) and the authorized GET of an account document from the maker's site.
// Both block for one HTTPS exchange: run them on the blocking pool, never on the UI or command thread.
// They share no state; any number may run at once. They store nothing and retry nothing.
// They must never: follow a redirect (a credential would travel on to another server), put a password,
// token or code into a sentence, or let any text but the server's own refusal string reach the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::account {

// The outcome of every successful sign-in or renewal. The Hub keeps no copy: the page stores it.
struct Session {
  std::string access_token;   // never empty
  std::string refresh_token;  // empty when the answer carried none
  std::string email;          // empty when the answer carried none
};

// {"access_token":…,"refresh_token":…,"email":…} in this order.
json::Value to_json(const Session& session);

inline constexpr std::string_view no_access_token_sentence = "no access token in response";
// {} is the HTTP client's description of the failure.
inline constexpr std::string_view network_error_prefix = "Network error: ";
// {} is the status code in decimal.
inline constexpr std::string_view sign_in_failed_sentence = "Sign in failed ({})";
inline constexpr std::string_view account_unreadable_sentence = "Account information could not be read.";
inline constexpr std::string_view session_expired_sentence =
    "Your session expired. Sign in again to refresh your account.";
inline constexpr std::string_view account_unreachable_sentence =
    "Could not load account information. Check your connection and retry.";

// Where and how the requests go. The defaults are the product's values; tests shorten them.
struct AccountOptions {
  std::string base_url;         // the account service's https origin, no trailing slash
  std::string publishable_key;  // sent as `apikey`
  std::chrono::milliseconds timeout{20'000};
  std::uint64_t max_body_bytes = 10ull * 1024 * 1024;
  std::optional<std::string> extra_ca_file;  // tests only

  // The build settings with their test overrides (OSTREVAN_HUB_ACCOUNT_URL, OSTREVAN_HUB_CA_FILE).
  static AccountOptions product();
};

// POSTs `body` unchanged to {base}/auth/v1/token?grant_type={grant_type} with the headers `apikey`
// and `Content-Type: application/json`, and reads the answer into a Session. Fails with "Network
// error: …" when no answer came (a redirect included), the client's or the JSON reader's text for an
// unreadable success, no_access_token_sentence, the server's refusal string, or "Sign in failed (N)".
Result<Session> request_token(std::string_view grant_type, std::string_view body,
                              const AccountOptions& options = AccountOptions::product());

// GETs `address` with "Authorization: Bearer {access_token}" and returns the parsed document
// unaltered (key order kept). Fails with account_unreadable_sentence, session_expired_sentence (401)
// or account_unreachable_sentence (any other refusal, a redirect, no answer).
Result<json::Value> fetch_account_json(const std::string& address, std::string_view access_token,
                                       const AccountOptions& options = AccountOptions::product());

}  // namespace hub::account
