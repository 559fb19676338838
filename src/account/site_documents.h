// The maker's web-site documents that the page reads: the signed-in user's partner summary, the
// announcements and the known issues. The Hub carries them and never interprets them: the summary is
// passed on as parsed, the two documents as their raw text, which the page parses.
// Each call blocks for one HTTPS exchange: run it on the blocking pool. The calls share no state; the
// page may start all three at once.
// They must never: follow a redirect with the bearer token, let a failure of a document reach the page
// as anything but empty text, or hold more of the known-issues body than its cap allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_requests.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::account {

inline constexpr std::string_view partner_path = "/api/partner";
inline constexpr std::string_view messages_path = "/hub/messages.json";
inline constexpr std::string_view known_issues_path = "/hub/known-issues.json";

// Where and how the documents are fetched. The defaults are the product's values; tests shorten them.
struct SiteDocumentOptions {
  std::string origin;  // the web site's https origin, no trailing slash
  std::chrono::milliseconds document_timeout{12'000};
  std::uint64_t messages_cap = 10ull * 1024 * 1024;
  std::uint64_t known_issues_cap = 65'536;
  std::optional<std::string> extra_ca_file;  // tests only
  // The partner summary's request: its time-out and cap (the account requests' rules).
  AccountOptions partner;

  // The build setting with its test overrides (OSTREVAN_HUB_SITE, OSTREVAN_HUB_CA_FILE).
  static SiteDocumentOptions product();
};

// The partner document of the session's user, unaltered (key order kept); fails with the sentences
// of fetch_account_json. Never follows a redirect.
Result<json::Value> get_partner_summary(std::string_view access_token,
                                        const SiteDocumentOptions& options = SiteDocumentOptions::product());

// The announcements as text (invalid UTF-8 replaced with U+FFFD, at most messages_cap bytes once
// decoded); empty text for every failure. HTTPS redirects are followed.
std::string fetch_messages(const SiteDocumentOptions& options = SiteDocumentOptions::product());

// The known issues as text: empty for every failure, for more than known_issues_cap bytes once decoded,
// and for bytes that are not valid UTF-8. HTTPS redirects are followed.
std::string fetch_known_issues(const SiteDocumentOptions& options = SiteDocumentOptions::product());

}  // namespace hub::account
