/*
 * Checks the account requests against local HTTPS servers: what goes over the wire, and which
 * session or error sentence comes back. The RequestToken and FetchAccountJson tests script a reply
 * for a path, make the call, then compare the result and often the recorded request. The Grants
 * tests run the sign-in and refresh operations against an account service that keeps users and
 * refresh tokens. Second servers and closed ports show that credentials do not follow a redirect
 * and that connection failures become fixed sentences.
 */
#include "account/account_requests.h"

#include <gtest/gtest.h>

#include <memory>

#include "account/signin.h"
#include "platform/json/json.h"
#include "support/account_service.h"
#include "support/https_server.h"
#include "support/loopback_ports.h"

namespace hub::account {
namespace {

using test::HttpsServer;
using test::Reply;

// Passes the server's own CA file along, so its certificate can be verified without turning
// verification off. Fields not named here keep their defaults, which tests override on a copy.
AccountOptions options_for(const HttpsServer& server) {
  return AccountOptions{.base_url = server.base_url(),
                        .publishable_key = "sb_publishable_test_key_for_requests_00000000",
                        .extra_ca_file = server.ca_file().string()};
}

// Flattens a result into one string so that a table row can hold either kind of answer. Missing
// fields show as nothing between the bars: a session with just the token "a" reads "session a||".
std::string outcome(const Result<Session>& session) {
  if (!session) return "error: " + session.error();
  return "session " + session->access_token + "|" + session->refresh_token + "|" + session->email;
}

Reply json_body(std::string body, int status = 200) {
  Reply reply = Reply::with_body(std::move(body), status);
  reply.content_type = "application/json";
  return reply;
}

TEST(RequestToken, AnswersOfTheTokenEndpoint) {
  struct Case {
    int status;
    const char* body;
    const char* content_type;
    std::string answer;
  };
  // The rows fix how tolerant the reader is. In a success, only a non-empty string access_token is
  // required; other fields of the wrong type become empty. In a refusal, error_description wins
  // over error, and a null description gives the status sentence even though msg has text. 1e400
  // is valid JSON but too large for a double. Parser errors are computed with json::parse, so
  // their wording is not repeated here.
  const Case cases[] = {
      {200, R"({"access_token":"a","refresh_token":5,"user":{"email":null}})", "application/json",
       "session a||"},
      {200, R"({"access_token":"a","refresh_token":"r","user":{"email":"e@x.org"}})", "application/json",
       "session a|r|e@x.org"},
      {200, R"({"access_token":"a"})", "application/json", "session a||"},
      {200, R"({"access_token":7})", "application/json", "error: no access token in response"},
      {200, R"({"access_token":""})", "application/json", "error: no access token in response"},
      {200, R"([])", "application/json", "error: no access token in response"},
      {200, R"({"access_token":"a","access_token":"b"})", "application/json",
       "error: " + std::string(json::repeated_key_text)},
      {200, R"({"access_token":"a","expires_in":1e400})", "application/json",
       "error: " + std::string(json::number_overflow_text)},
      {200, "not json", "text/plain", "error: " + json::parse("not json").error()},
      {200, R"({"access_token":"a"} tail)", "application/json",
       "error: " + json::parse(R"({"access_token":"a"} tail)").error()},
      {400, R"({"error_description":null,"msg":"m"})", "application/json", "error: Sign in failed (400)"},
      {400, R"({"msg":""})", "application/json", "error: Sign in failed (400)"},
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
       "application/json", "error: Invalid login credentials"},
      {400, R"({"error":"invalid_grant"})", "application/json", "error: invalid_grant"},
      {400, "", "application/json", "error: Sign in failed (400)"},
      {422, R"({"msg":"Weak password"})", "application/json", "error: Weak password"},
      {503, "<html><body>Service Unavailable</body></html>", "text/html", "error: Sign in failed (503)"},
  };
  HttpsServer server;
  for (const auto& c : cases) {
    Reply reply = Reply::with_body(c.body, c.status);
    reply.content_type = c.content_type;
    // Replaces the reply for the same path on each round, so one server does for the whole table.
    // The status and body are printed on failure to identify the row.
    server.serve("/auth/v1/token", reply);
    EXPECT_EQ(outcome(request_token("password", "{}", options_for(server))), c.answer)
        << c.status << " " << c.body;
  }
}

TEST(RequestToken, ABrokenSuccessBodyIsDescribedWithoutAnyOfItsBytes) {
  HttpsServer server;
  // Each body breaks in a different way around the secret: an unterminated string, a bare word, a
  // raw control character, an unknown escape, a repeated key and a number out of range. A parser
  // message that quotes its input would leak the token in at least one of them.
  for (const char* body : {
           R"("SECRET_ACCESS_abc123)",
           R"({"access_token":"SECRET_ACCESS_abc123)",
           "SECRET_ACCESS_abc123",
           "{\"access_token\":\"SECRET_ACCESS_abc123\x01\"}",
           R"({"access_token":"SECRET_ACCESS_abc123\q"})",
           // A key given twice, holding a line break and an escape byte that would reach the sign-in line.
           R"({"SECRET_ACCESS_abc123\n\u001b[2J":1,"SECRET_ACCESS_abc123\n\u001b[2J":2})",
           R"({"access_token":"a","expires_in":-8123456789e99999})",
       }) {
    SCOPED_TRACE(body);
    server.serve("/auth/v1/token", json_body(body));
    const std::string answer = outcome(request_token("password", "{}", options_for(server)));
    ASSERT_TRUE(answer.starts_with("error: ")) << answer;
    // A bare prefix would pass the search below, so the message must also say something.
    EXPECT_NE(answer.size(), std::string("error: ").size());
    // Besides the secret, the list holds the key name, a quote mark, a line break and an escape
    // byte, so partial quoting and terminal control characters are caught too. "8123456789" covers
    // the number in the last body.
    for (const char* piece :
         {"SECRET", "abc123", "access_token", "last read", "'", "\n", "\x1b", "8123456789"})
      EXPECT_EQ(answer.find(piece), std::string::npos) << piece << " in " << answer;
  }
}

TEST(RequestToken, TheRequestAsSent) {
  HttpsServer server;
  server.serve("/auth/v1/token", json_body(R"({"access_token":"a"})"));
  // The password contains an escaped quote, so comparing the whole body shows that it is sent byte
  // for byte and not parsed and written again.
  const std::string body = "{\"email\":\"a@b.c\",\"password\":\"p\\\"\"}";
  ASSERT_TRUE(request_token("refresh_token", body, options_for(server)));
  const auto received = server.received("/auth/v1/token");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].query, "grant_type=refresh_token");
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].header("apikey"), "sb_publishable_test_key_for_requests_00000000");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  // The token request identifies itself by apikey alone; a bearer token belongs to
  // fetch_account_json().
  EXPECT_EQ(received[0].header("authorization"), "");
  // apikey comes before Content-Type.
  std::vector<std::string> names;
  for (const auto& [name, value] : received[0].headers) {
    std::string lower;
    // Header names are case-insensitive, so they are lowered before comparing. The cast is needed
    // because tolower() is undefined for negative char values.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "apikey" || lower == "content-type") names.push_back(lower);
  }
  // Other headers are left out above, so this pins only the relative order of the two, and that
  // each is sent once.
  EXPECT_EQ(names, (std::vector<std::string>{"apikey", "content-type"}));
}

TEST(RequestToken, BodyCapOfTenMebibytes) {
  HttpsServer server;
  const std::string head = R"({"access_token":"a"})";
  const std::size_t cap = 10u * 1024 * 1024;
  // The JSON is 20 bytes, so 10,485,740 spaces bring the body to exactly the cap. Trailing spaces
  // are valid JSON, which leaves the size as the only thing under test: the cap itself is accepted
  // and one byte more is refused.
  server.serve("/auth/v1/token", json_body(head + std::string(cap - head.size(), ' ')));
  EXPECT_EQ(outcome(request_token("password", "{}", options_for(server))), "session a||");
  server.serve("/auth/v1/token", json_body(head + std::string(cap - head.size() + 1, ' ')));
  EXPECT_EQ(outcome(request_token("password", "{}", options_for(server))),
            "error: the response is larger than 10485760 bytes");
}

TEST(RequestToken, NoAnswerIsANetworkErrorAndNoCredentialTravelsOn) {
  HttpsServer server;
  HttpsServer other;
  other.serve("/elsewhere", json_body(R"({"access_token":"stolen"})"));
  auto options = options_for(server);

  // Status 307 asks the client to repeat the POST with its body, so following it would carry the
  // password to the other server.
  server.serve("/auth/v1/token", Reply::redirect(other.url("/elsewhere"), 307));
  auto redirected = request_token("password", R"({"password":"secret"})", options);
  ASSERT_FALSE(redirected);
  // rfind() with position 0 is a prefix test. The rest of the message is left open here and
  // printed on failure.
  EXPECT_EQ(redirected.error().rfind("Network error: ", 0), 0u) << redirected.error();

  // The second redirect also drops from HTTPS to plain HTTP. The count below covers both
  // redirects, as they name the same path on the other server.
  server.serve("/auth/v1/token",
               Reply::redirect("http://127.0.0.1:" + std::to_string(other.port()) + "/elsewhere"));
  auto plain_redirect = request_token("password", R"({"password":"secret"})", options);
  ASSERT_FALSE(plain_redirect);
  EXPECT_EQ(plain_redirect.error().rfind("Network error: ", 0), 0u) << plain_redirect.error();
  EXPECT_EQ(other.requests("/elsewhere"), 0);

  auto plain = options;
  // Here the configured address itself is plain HTTP. The full message can be compared because it
  // is built from the address, and the zero count shows that nothing was requested.
  plain.base_url = "http://127.0.0.1:" + std::to_string(other.port());
  EXPECT_EQ(outcome(request_token("password", "{}", plain)),
            "error: Network error: only HTTPS addresses are allowed, not http://127.0.0.1:" +
                std::to_string(other.port()) + "/auth/v1/token?grant_type=password");
  EXPECT_EQ(other.requests("/auth/v1/token"), 0);

  // Stays in scope until the request has been made, so the address is still the refusing one at
  // that moment.
  const test::RefusingPort closed_port;
  auto closed = options;
  closed.base_url = closed_port.https_origin();
  auto refused = request_token("password", "{}", closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Network error: ", 0), 0u) << refused.error();

  Reply slow = json_body(R"({"access_token":"a"})");
  // The gap between a 30 second delay and a 300 millisecond limit is wide enough that a slow
  // machine cannot blur the result. The reply would be a valid session, so only the timeout can
  // make this fail.
  slow.delay = std::chrono::seconds(30);
  server.serve("/auth/v1/token", slow);
  auto quick = options;
  quick.timeout = std::chrono::milliseconds(300);
  auto timed_out = request_token("password", "{}", quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().rfind("Network error: ", 0), 0u) << timed_out.error();
}

TEST(RequestToken, ProductValues) {
  const auto product = AccountOptions::product();
  EXPECT_EQ(product.timeout, std::chrono::seconds(20));
  EXPECT_EQ(product.max_body_bytes, 10u * 1024 * 1024);
  // Checks the shape of the key and not its value: 46 characters, of which the prefix takes 15.
  EXPECT_EQ(product.publishable_key.size(), 46u);
  EXPECT_EQ(product.publishable_key.rfind("sb_publishable_", 0), 0u);
}

TEST(FetchAccountJson, AnswersOfTheAuthorizedRead) {
  HttpsServer server;
  auto options = options_for(server);
  server.serve("/api/partner", json_body(R"({"z":1,"a":{"y":true,"b":null}})"));
  auto document = fetch_account_json(server.url("/api/partner"), "tok", options);
  ASSERT_TRUE(document) << document.error();
  // "z" stays ahead of "a", so the document keeps the order in which the server sent its keys.
  EXPECT_EQ(document->dump(), R"({"z":1,"a":{"y":true,"b":null}})");
  const auto received = server.received("/api/partner");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].header("authorization"), "Bearer tok");
  // The reverse of the token request: the bearer token goes out and the publishable key does not.
  EXPECT_EQ(received[0].header("apikey"), "");

  HttpsServer other;
  const test::RefusingPort closed_port;
  struct Case {
    Reply reply;
    std::string answer;
  };
  Reply html = Reply::with_body("<html></html>", 200);
  html.content_type = "text/html";
  // Three groups of answers: a 200 whose body is not acceptable JSON, a 401, which alone asks for
  // a new sign-in, and everything else, which shares the retry sentence. A 403 belongs to the last
  // group, so it does not tell the user that the session expired.
  const Case cases[] = {
      {html, "Account information could not be read."},
      {json_body(R"({"a":1,"a":2})"), "Account information could not be read."},
      {json_body("{}", 401), "Your session expired. Sign in again to refresh your account."},
      {json_body("{}", 403), "Could not load account information. Check your connection and retry."},
      {json_body("{}", 500), "Could not load account information. Check your connection and retry."},
      {Reply::redirect(other.url("/api/partner"), 302),
       "Could not load account information. Check your connection and retry."},
  };
  for (const auto& c : cases) {
    server.serve("/api/partner", c.reply);
    auto answer = fetch_account_json(server.url("/api/partner"), "tok", options);
    ASSERT_FALSE(answer) << c.reply.body;
    EXPECT_EQ(answer.error(), c.answer) << c.reply.body;
  }
  // The redirect row pointed at this server; a count of 0 means that the bearer token did not
  // travel there.
  EXPECT_EQ(other.requests("/api/partner"), 0);
  // With no HTTP status at all, the user still gets the same sentence as for a 500.
  auto refused = fetch_account_json(closed_port.https_origin() + "/api/partner", "tok", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not load account information. Check your connection and retry.");
}

// The stand-in service's grants, through the sign-in operations.
class Grants : public ::testing::Test {
 protected:
  // The service has to be running before its address and CA file can be read. GoogleTest builds a
  // new fixture for each test, so users, tokens and the recorded requests start out empty.
  Grants() {
    options_ = AccountOptions{.base_url = service_.base_url(),
                              .publishable_key = std::string(test::stand_in_publishable_key),
                              .extra_ca_file = service_.ca_file().string()};
  }
  test::AccountService service_;
  AccountOptions options_;
};

TEST_F(Grants, PasswordReachesTheServiceExactly) {
  // Holds what careless JSON building would break: a quote, a backslash, a line break, a NUL,
  // non-ASCII text, and a tail that would add a second email key if pasted in unescaped. The NUL
  // is appended as a separate string because a literal converted to std::string stops at the first
  // one.
  const std::string password = std::string("q\"\\\n") + std::string(1, '\0') + "Ü密\",\"email\":\"x";
  service_.add_user(" Mixed@Example.org", password);
  auto session = sign_in_with_password(" Mixed@Example.org", password, options_);
  ASSERT_TRUE(session) << session.error();
  // The leading space and the capitals survive, so the address is neither trimmed nor lowered on
  // its way.
  EXPECT_EQ(session->email, " Mixed@Example.org");
  EXPECT_FALSE(session->refresh_token.empty());
  const auto received = service_.token_requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].query, "grant_type=password");
  const auto body = json::parse(received[0].body);
  ASSERT_TRUE(body) << body.error();
  // Two keys, with email first, show that the tail of the password stayed inside its string.
  EXPECT_EQ(body->size(), 2u);
  EXPECT_EQ(body->begin().key(), "email");
  EXPECT_EQ((*body)["password"].get<std::string>(), password);

  // An empty password for a known user ends in the ordinary wrong-credentials sentence.
  EXPECT_EQ(outcome(sign_in_with_password(" Mixed@Example.org", "", options_)),
            "error: Invalid login credentials");
}

TEST_F(Grants, RefreshTokensRotateAndAreSingleUse) {
  const std::string first = service_.issue_refresh_token("user@example.org");
  auto renewed = refresh_session(first, options_);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->refresh_token, first);
  EXPECT_EQ(renewed->email, "user@example.org");
  // The order of these steps matters. The first token is spent by the renewal above, so using it
  // again must fail; the renewed one is tried afterwards, which shows that the refused attempt did
  // not cancel it.
  EXPECT_EQ(outcome(refresh_session(first, options_)), "error: Invalid Refresh Token: Already Used");
  EXPECT_TRUE(refresh_session(renewed->refresh_token, options_));
  // front() is the first of the recorded requests, the one that carried `first`. Comparing the
  // whole dump shows that the refresh token is the only field sent.
  const auto body = json::parse(service_.token_requests().front().body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"refresh_token":")" + first + R"("})");
}

TEST_F(Grants, AWrongKeyIsRefused) {
  // The user and password are right, so the key is the only reason left for the refusal. The
  // expected sentence is the one built from the status code.
  service_.add_user("u@example.org", "pw");
  auto wrong = options_;
  wrong.publishable_key = "sb_publishable_not_the_project_key_00000000000";
  EXPECT_EQ(outcome(sign_in_with_password("u@example.org", "pw", wrong)), "error: Sign in failed (401)");
}

}  // namespace
}  // namespace hub::account
