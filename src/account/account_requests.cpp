#include "account/account_requests.h"

#include <memory>
#include <utility>

#include "core/overrides.h"
#include "hub/build_config.h"
#include "platform/base/utf8.h"
#include "platform/net/http_client.h"

namespace hub::account {
namespace {

std::string with_status(std::string_view sentence, int status) {
  std::string text(sentence);
  text.replace(text.find("{}"), 2, std::to_string(status));
  return text;
}

// One exchange without redirects. The status of the final head is kept even when reading its body
// fails afterwards, so a refusal with an unreadable body still names its status.
struct Exchange {
  net::FetchResult result;
  std::optional<int> status;
};

Exchange exchange(net::Request request, const AccountOptions& options) {
  net::Options policy;
  policy.total_timeout = options.timeout;
  policy.connect_timeout = options.timeout;
  // NOTE: a redirect is never followed: the next server would receive the password, the code or the
  // bearer token. libcurl then fails with its redirect-limit text.
  policy.max_redirects = 0;
  policy.decode_content = true;
  policy.max_body_bytes = options.max_body_bytes;
  if (options.extra_ca_file) policy.extra_ca_file = *options.extra_ca_file;
  auto status = std::make_shared<std::optional<int>>();
  policy.on_headers = [status](const net::ResponseHead& head) -> Result<void> {
    *status = head.status;
    return ok();
  };
  auto result = net::fetch(request, policy);
  return Exchange{std::move(result), *status};
}

// The refusal sentence of a token request: the first of the three keys present decides.
std::string refusal_sentence(int status, std::string_view body) {
  const std::string fallback = with_status(sign_in_failed_sentence, status);
  auto document = json::parse(replace_invalid_utf8(body));
  if (!document || !document->is_object()) return fallback;
  for (const char* key : {"error_description", "msg", "error"}) {
    const auto found = document->find(key);
    if (found == document->end()) continue;
    if (!found->is_string()) return fallback;
    auto text = found->get<std::string>();
    return text.empty() ? fallback : text;
  }
  return fallback;
}

Result<Session> read_session(std::string_view body) {
  auto document = json::parse(replace_invalid_utf8(body));
  if (!document) return document.failure();
  if (!document->is_object()) return fail(std::string(no_access_token_sentence));
  const auto token = document->find("access_token");
  if (token == document->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail(std::string(no_access_token_sentence));
  Session session;
  session.access_token = token->get<std::string>();
  if (const auto refresh = document->find("refresh_token");
      refresh != document->end() && refresh->is_string())
    session.refresh_token = refresh->get<std::string>();
  if (const auto user = document->find("user"); user != document->end() && user->is_object()) {
    if (const auto email = user->find("email"); email != user->end() && email->is_string())
      session.email = email->get<std::string>();
  }
  return session;
}

}  // namespace

json::Value to_json(const Session& session) {
  json::Value out = json::Value::object();
  out["access_token"] = session.access_token;
  out["refresh_token"] = session.refresh_token;
  out["email"] = session.email;
  return out;
}

AccountOptions AccountOptions::product() {
  return AccountOptions{.base_url = account_url(),
                        .publishable_key = std::string(config::account_publishable_key),
                        .extra_ca_file = hub::extra_ca_file()};
}

Result<Session> request_token(std::string_view grant_type, std::string_view body,
                              const AccountOptions& options) {
  net::Request request;
  request.method = net::Method::post;
  request.url = options.base_url + "/auth/v1/token?grant_type=" + std::string(grant_type);
  request.headers = {{"apikey", options.publishable_key}, {"Content-Type", "application/json"}};
  request.body = std::string(body);

  auto [response, status] = exchange(std::move(request), options);
  if (!response) {
    // The head arrived and its body could not be read: a success's read failure is passed on as it
    // is, a refusal's counts as an empty body.
    if (status && *status >= 400) return fail(refusal_sentence(*status, {}));
    if (status) return response.failure();
    return fail(std::string(network_error_prefix) + response.error());
  }
  if (response->status >= 400) return fail(refusal_sentence(response->status, response->body));
  return read_session(response->body);
}

Result<json::Value> fetch_account_json(const std::string& address, std::string_view access_token,
                                       const AccountOptions& options) {
  net::Request request;
  request.method = net::Method::get;
  request.url = address;
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}};

  auto [response, status] = exchange(std::move(request), options);
  if (!response) {
    if (status && *status == 401) return fail(std::string(session_expired_sentence));
    if (status && *status < 400) return fail(std::string(account_unreadable_sentence));
    return fail(std::string(account_unreachable_sentence));
  }
  if (response->status == 401) return fail(std::string(session_expired_sentence));
  if (response->status >= 400) return fail(std::string(account_unreachable_sentence));
  auto document = json::parse(replace_invalid_utf8(response->body));
  if (!document) return fail(std::string(account_unreadable_sentence));
  return std::move(*document);
}

}  // namespace hub::account
