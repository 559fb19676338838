/*
 * Runs an HTTPS account service inside the test process: it signs users in by password, refresh
 * token or PKCE code, and answers a partner request for the access tokens it has issued. In the
 * browser flow, authorize stores a code with the client's challenge and redirects with it, token
 * exchanges that code for a session, and partner accepts the session's access token. The three
 * handlers and the test's own calls share one State, whose mutex guards the users, tokens and
 * codes. Tests add users first, or issue codes and tokens directly, and can script errors and
 * replies to override the normal answers.
 */
#include "support/account_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/openssl_error.h"

namespace hub::test {
namespace {

using Json = nlohmann::ordered_json;

// Encodes as base64 for URLs, without padding. The buffer holds four characters for every three
// bytes begun, plus one for the NUL that EVP_EncodeBlock writes: 32 bytes need 45, give 44
// characters, and keep 43 once the "=" is gone.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // "+" and "/" have meanings of their own in a URL, and the codes made from this text go into a
  // redirect's query without further encoding.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// 18 random bytes divide evenly by three, so they give exactly 24 characters after the prefix,
// with no padding to strip.
std::string random_token(std::string_view prefix) {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes: " + openssl_error());
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

// The S256 challenge of PKCE: the SHA-256 of the verifier in base64url. Its 32 bytes always make
// 43 characters, the length that authorize insists on.
std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// The value of the first key=value pair of a query, without decoding.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    // When no "&" is left, amp is npos and substr takes the whole rest as the last pair.
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without "=" is passed over, while "key=" gives an empty string. Callers can thus tell
    // an empty value from a missing one.
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a complete escape: "%2F" becomes "/", while a cut-off "%2" at the end is kept
    // as it stands. A "+" is not turned into a space. The casts are needed because isxdigit is
    // undefined for negative char values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Reply json_reply(int status, const Json& body) {
  Reply reply = Reply::with_body(body.dump(), status);
  reply.content_type = "application/json";
  // Lets a page from any origin read the answer; the browser would otherwise withhold it from the
  // page's script.
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

// Answers the browser's OPTIONS request, sent ahead of a cross-origin call. Headers such as apikey
// and authorization must be listed here, or the browser won't send the real request.
Reply preflight() {
  Reply reply = Reply::with_body("", 204);
  reply.headers = {{"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "apikey, content-type, authorization"}};
  return reply;
}

}  // namespace

struct AccountService::State {
  explicit State(std::string key) : publishable_key(std::move(key)) {}

  std::string publishable_key;
  HttpsServer server;
  // Guards the members below, which both the request handlers and the test's own calls read and
  // change. It is not recursive, so code that holds it must not call a method that locks it again.
  mutable std::mutex mutex;
  std::map<std::string, std::string> users;           // email -> password
  std::map<std::string, std::string> refresh_tokens;  // live token -> email
  // Used tokens are kept so that a second use can be told from a token that never existed; the two
  // get different error texts.
  std::map<std::string, std::string> spent_refresh;   // used token -> email
  std::map<std::string, std::string> access_tokens;   // live token -> email
  // What a code stands for until it is redeemed: the challenge its verifier must match, and the
  // account the session will be for.
  struct Code {
    std::string challenge;
    std::string email;
  };
  std::map<std::string, Code> codes;
  // While this is set, every well-formed authorize request is redirected with the error and gets
  // no code. It is not used up by a request.
  std::optional<std::string> authorize_error;
  std::optional<std::string> authorize_description;
  // Replies that take the place of the token endpoint's own, served in the order they were added,
  // each one once.
  std::vector<Reply> scripted_token;

  // Under the mutex.
  Json session_for(const std::string& email) {
    const std::string access = random_token("at_");
    const std::string refresh = random_token("rt_");
    // Adds to the live tokens without removing any, so earlier sessions of the same email stay
    // valid.
    access_tokens[access] = email;
    refresh_tokens[refresh] = email;
    // The hour in expires_in is only reported: no clock is kept here, and an access token stays
    // live until spend_access_tokens clears them all.
    return Json{{"access_token", access},
                {"token_type", "bearer"},
                {"expires_in", 3600},
                {"refresh_token", refresh},
                {"user", {{"id", "user-1"}, {"email", email}}}};
  }

  Reply token(const ReceivedRequest& request) {
    // Comes before the scripted replies, so that a browser's preflight does not use up one meant
    // for the real request.
    if (request.method == "OPTIONS") return preflight();
    std::lock_guard lock(mutex);
    // A scripted reply goes out before the key, method and body are checked, so it also answers a
    // request that would otherwise be refused.
    if (!scripted_token.empty()) {
      Reply reply = std::move(scripted_token.front());
      scripted_token.erase(scripted_token.begin());
      return reply;
    }
    if (request.header("apikey") != publishable_key)
      return json_reply(401, {{"message", "Invalid API key"}, {"hint", "Double check your API key."}});
    if (request.method != "POST") return json_reply(405, {{"msg", "Method not allowed"}});
    // The last argument turns exceptions off: a body that can't be parsed gives a discarded value,
    // which is not an object and so gets the 400 below.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object())
      return json_reply(
          400, {{"code", 400}, {"error_code", "bad_json"}, {"msg", "Could not parse request body as JSON"}});
    const auto grant = query_value(request.query, "grant_type").value_or("");
    // A missing field or one that is not a string reads as empty, so it ends in the ordinary
    // refusal of its grant and not in an exception.
    const auto text = [&body](const char* key) {
      const auto found = body.find(key);
      return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (grant == "password") {
      const auto user = users.find(text("email"));
      // An unknown email and a wrong password get the same answer.
      if (user == users.end() || user->second != text("password"))
        return json_reply(400,
                          {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
      return json_reply(200, session_for(user->first));
    }
    if (grant == "refresh_token") {
      const std::string token = text("refresh_token");
      // Asked before the live tokens, because a used token is no longer among them and would be
      // reported as not found.
      if (spent_refresh.contains(token))
        return json_reply(
            400, {{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Already Used"}});
      const auto live = refresh_tokens.find(token);
      if (live == refresh_tokens.end())
        return json_reply(400, {{"error", "invalid_grant"},
                                {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
      // Copied before the erase, which makes live invalid. The old token moves to the spent ones,
      // and the new session brings its replacement.
      const std::string email = live->second;
      spent_refresh[token] = email;
      refresh_tokens.erase(live);
      return json_reply(200, session_for(email));
    }
    if (grant == "pkce") {
      const auto code = codes.find(text("auth_code"));
      if (code == codes.end())
        return json_reply(404, {{"code", 404},
                                {"error_code", "flow_state_not_found"},
                                {"msg", "invalid flow state, no valid flow state found"}});
      const Code issued = code->second;
      // The code is removed before the verifier is checked, so a wrong verifier uses it up too and
      // a second try gets flow_state_not_found.
      codes.erase(code);
      if (challenge_of(text("code_verifier")) != issued.challenge)
        return json_reply(403, {{"code", 403},
                                {"error_code", "bad_code_verifier"},
                                {"msg", "code challenge does not match previously saved code verifier"}});
      return json_reply(200, session_for(issued.email));
    }
    return json_reply(400,
                      {{"error", "unsupported_grant_type"}, {"error_description", "Unsupported grant type"}});
  }

  Reply authorize(const ReceivedRequest& request) {
    const auto provider = query_value(request.query, "provider");
    const auto redirect = query_value(request.query, "redirect_to");
    const auto challenge = query_value(request.query, "code_challenge");
    const auto method = query_value(request.query, "code_challenge_method");
    // A missing provider or method also differs from the expected text, so the comparison covers
    // both absent and wrong values.
    if (provider != "google" || !redirect || !challenge || challenge->size() != 43 || method != "s256")
      return json_reply(
          400, {{"code", 400}, {"error_code", "validation_failed"}, {"msg", "Bad authorization request"}});
    // query_value returns the raw text, so the redirect target still has to be decoded before
    // anything is added to it.
    std::string target = percent_decode(*redirect);
    std::lock_guard lock(mutex);
    std::string added;
    if (authorize_error) {
      // Error and description go into the URL as given, so a test must pass them already
      // percent-encoded.
      added = "error=" + *authorize_error;
      if (authorize_description) added += "&error_description=" + *authorize_description;
    } else {
      const std::string code = random_token("code_");
      // No one picks an account here: the code is for the first email in sorted order, or for a
      // fixed example address when no user was added.
      codes[code] = Code{*challenge, users.empty() ? "google.user@example.com" : users.begin()->first};
      added = "code=" + code;
    }
    // The redirect keeps redirect_to's own query and adds its pair to it.
    if (target.find('?') == std::string::npos) {
      target += "?" + added;
    } else {
      // For example, /cb?x=1 becomes /cb?x=1&code=..., while a plain /cb gets ?code=... instead.
      target += "&" + added;
    }
    return Reply::redirect(target, 302);
  }

  Reply partner(const ReceivedRequest& request) {
    if (request.method == "OPTIONS") return preflight();
    std::lock_guard lock(mutex);
    const std::string authorization = request.header("authorization");
    const std::string prefix = "Bearer ";
    // rfind with position 0 tests only the start of the text, so the header must begin with
    // exactly "Bearer ", in this spelling and with the space.
    if (authorization.rfind(prefix, 0) != 0) return json_reply(401, {{"error", "missing token"}});
    const auto live = access_tokens.find(authorization.substr(prefix.size()));
    if (live == access_tokens.end()) return json_reply(401, {{"error", "invalid token"}});
    return json_reply(200, {{"user", {{"email", live->second}}}, {"partner", nullptr}});
  }
};

AccountService::AccountService(std::string publishable_key)
    : state_(std::make_unique<State>(std::move(publishable_key))) {
  // The handlers keep a reference to the State itself, which lives on the heap at a fixed address,
  // and not to this object.
  State& state = *state_;
  state.server.serve("/auth/v1/token",
                     [&state](const ReceivedRequest& request) { return state.token(request); });
  state.server.serve("/auth/v1/authorize",
                     [&state](const ReceivedRequest& request) { return state.authorize(request); });
  state.server.serve("/api/partner",
                     [&state](const ReceivedRequest& request) { return state.partner(request); });
}

// Defined here because unique_ptr can only delete State where its full definition is known.
AccountService::~AccountService() = default;

HttpsServer& AccountService::server() { return state_->server; }
std::string AccountService::base_url() const { return state_->server.base_url(); }
const std::filesystem::path& AccountService::ca_file() const { return state_->server.ca_file(); }

void AccountService::add_user(std::string email, std::string password) {
  std::lock_guard lock(state_->mutex);
  // Adding an email again replaces its password.
  state_->users[std::move(email)] = std::move(password);
}

// Makes a live refresh token without an access token beside it; the email need not belong to an
// added user.
std::string AccountService::issue_refresh_token(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  const std::string token = random_token("rt_");
  state_->refresh_tokens[token] = email;
  return token;
}

bool AccountService::access_token_valid(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->access_tokens.contains(token);
}

std::optional<std::string> AccountService::user_of(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->access_tokens.find(token);
  if (found == state_->access_tokens.end()) return std::nullopt;
  return found->second;
}

std::string AccountService::issue_access_token(const std::string& email) {
  std::lock_guard lock(state_->mutex);
  // Builds a whole session, so a live refresh token is left behind as well, although only the
  // access token is returned.
  return state_->session_for(email)["access_token"].get<std::string>();
}

void AccountService::spend_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // Refresh tokens are left alone, so a client can still get a new session after its access token
  // is refused.
  state_->access_tokens.clear();
}

// Passing nullopt as the error goes back to issuing codes; a description has no effect without an
// error.
void AccountService::script_authorize_error(std::optional<std::string> error,
                                            std::optional<std::string> description) {
  std::lock_guard lock(state_->mutex);
  state_->authorize_error = std::move(error);
  state_->authorize_description = std::move(description);
}

// Skips the authorize step. To redeem the code, the challenge must be the base64url SHA-256 of the
// verifier sent later; its length is not checked here.
std::string AccountService::issue_code(const std::string& challenge, const std::string& email) {
  std::lock_guard lock(state_->mutex);
  const std::string code = random_token("code_");
  state_->codes[code] = State::Code{challenge, email};
  return code;
}

void AccountService::script_token_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted_token.push_back(std::move(reply));
}

std::vector<ReceivedRequest> AccountService::token_requests() const {
  return state_->server.received("/auth/v1/token");
}
std::vector<ReceivedRequest> AccountService::authorize_requests() const {
  return state_->server.received("/auth/v1/authorize");
}
std::vector<ReceivedRequest> AccountService::partner_requests() const {
  return state_->server.received("/api/partner");
}

}  // namespace hub::test
