/*
 * Fetches what the page shows from the web site, along two paths. The two text documents share one
 * plain GET without a token, which reduces each failure to "no body"; their callers then turn that
 * into empty text and apply their own rule for bad UTF-8. The partner summary carries the access
 * token and goes through the account requests, so it returns their failures instead of hiding
 * them.
 */
#include "account/site_documents.h"

#include <utility>

#include "core/overrides.h"
#include "platform/base/utf8.h"
#include "platform/net/http_client.h"

namespace hub::account {
namespace {

// The body of one GET of a document, or none for any failure (no answer, a status of 400 or more,
// a read failure, a body past the cap).
std::optional<std::string> document_body(const SiteDocumentOptions& options, std::string_view path,
                                         std::uint64_t cap) {
  net::Request request;
  request.url = options.origin + std::string(path);
  net::Options policy;
  policy.total_timeout = options.document_timeout;
  // Connecting may use up the whole budget: with the default, 12 seconds covers the connection and
  // the transfer together.
  policy.connect_timeout = options.document_timeout;
  policy.decode_content = true;
  policy.max_body_bytes = cap;
  if (options.extra_ca_file) policy.extra_ca_file = *options.extra_ca_file;
  auto response = net::fetch(request, policy);
  // An error page has a body too; without the status test, the text of a 404 would pass for the
  // document.
  if (!response || response->status >= 400) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

SiteDocumentOptions SiteDocumentOptions::product() {
  return SiteDocumentOptions{
      .origin = site_origin(), .extra_ca_file = hub::extra_ca_file(), .partner = AccountOptions::product()};
}

Result<json::Value> get_partner_summary(std::string_view access_token, const SiteDocumentOptions& options) {
  return fetch_account_json(options.origin + std::string(partner_path), access_token, options.partner);
}

std::string fetch_messages(const SiteDocumentOptions& options) {
  auto body = document_body(options, messages_path, options.messages_cap);
  return body ? replace_invalid_utf8(*body) : std::string();
}

std::string fetch_known_issues(const SiteDocumentOptions& options) {
  auto body = document_body(options, known_issues_path, options.known_issues_cap);
  // Stricter than the announcements: one invalid byte drops the whole text instead of being
  // replaced.
  if (!body || !is_valid_utf8(*body)) return {};
  return std::move(*body);
}

}  // namespace hub::account
