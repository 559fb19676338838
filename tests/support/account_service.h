// A stand-in for the hosted account service on the loopback HTTPS server, for tests and the demo
// site: the token endpoint with the grants password (a table of users), refresh_token (rotating and
// single-use) and pkce (its own codes, bound to their challenge), the Google authorization address
// (answered with a redirect that carries a code or a scripted error), and the authorized read
// /api/partner. Every endpoint checks `apikey` (the authorization address excepted, a browser opens
// it), answers CORS preflights and takes the real service's refusal shapes. Any path's next answers
// can be scripted instead.
// Threads: the server answers on its own threads; every public member may be called from any thread.
// It must never depend on GoogleTest: the demo site links it too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.h"

namespace hub::test {

inline constexpr std::string_view stand_in_publishable_key =
    "sb_publishable_standin_account_service_key_0001";

class AccountService {
 public:
  explicit AccountService(std::string publishable_key = std::string(stand_in_publishable_key));
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  HttpsServer& server();
  std::string base_url() const;
  const std::filesystem::path& ca_file() const;

  // Adds a user of the password grant.
  void add_user(std::string email, std::string password);
  // A refresh token that the refresh grant accepts once, for `email`.
  std::string issue_refresh_token(const std::string& email);
  // Whether an access token is one that the service issued and that is not spent.
  bool access_token_valid(const std::string& token) const;
  // The e-mail of a live access token, or none (the beta stand-in shares this token table).
  std::optional<std::string> user_of(const std::string& token) const;
  // A live access token for `email`, as a password sign-in would issue it.
  std::string issue_access_token(const std::string& email);
  // Marks every issued access token as spent (the authorized read then answers 401).
  void spend_access_tokens();

  // The next authorization redirects carry `error` (and `error_description` when given) instead of a
  // code; none puts codes back.
  void script_authorize_error(std::optional<std::string> error, std::optional<std::string> description = {});
  // A code the service issued for `challenge`, as the authorization address would hand it out.
  std::string issue_code(const std::string& challenge, const std::string& email);

  // The token endpoint's next answer is `reply` (once), whatever the request.
  void script_token_reply(Reply reply);

  // Requests as the service received them.
  std::vector<ReceivedRequest> token_requests() const;
  std::vector<ReceivedRequest> authorize_requests() const;
  std::vector<ReceivedRequest> partner_requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hub::test
