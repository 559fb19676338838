#include "account/signin.h"

#include <string>

namespace hub::account {
namespace {

// The compact JSON text of a body whose values are texts as the page sent them. Text that is not
// valid UTF-8 cannot be written as JSON; the dispatcher only delivers valid JSON strings, so this
// reads like any other refusal of the request.
Result<Session> post_body(std::string_view grant_type, const json::Value& body,
                          const AccountOptions& options) {
  auto text = json::dump_compact(body);
  if (!text) return text.failure();
  return request_token(grant_type, *text, options);
}

}  // namespace

Result<Session> sign_in_with_password(std::string_view email, std::string_view password,
                                      const AccountOptions& options) {
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  return post_body("password", body, options);
}

Result<Session> refresh_session(std::string_view refresh_token, const AccountOptions& options) {
  json::Value body = json::Value::object();
  body["refresh_token"] = std::string(refresh_token);
  return post_body("refresh_token", body, options);
}

}  // namespace hub::account
