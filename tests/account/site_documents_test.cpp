// The web site's three documents: directly, with short time-outs, for the caps, encodings and
// failures; and as the page calls them, through the headless shell into the real command table, for
// concurrency, the partner rows' tokens and their argument checks.
#include "account/site_documents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_env.h"
#include "platform/json/json.h"
#include "support/assembled_hub.h"
#include "support/https_server.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace hub::account {
namespace {

using test::HttpsServer;
using test::Reply;

// Points both the documents and the partner call at the local server. The server's certificate
// file has to be named twice, because the partner options carry their own CA setting.
SiteDocumentOptions options_for(const HttpsServer& site) {
  SiteDocumentOptions options;
  options.origin = site.base_url();
  options.extra_ca_file = site.ca_file().string();
  // Long enough for a sanitizer build's TLS handshakes; the time-out row shortens it.
  options.document_timeout = std::chrono::seconds(30);
  options.partner.extra_ca_file = site.ca_file().string();
  return options;
}

// The generic content type is deliberate in effect: rows that succeed with it show that the answer
// does not depend on the declared type.
Reply body_of(std::string body) {
  Reply reply = Reply::with_body(std::move(body));
  reply.content_type = "application/octet-stream";
  return reply;
}

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

// The cap is inclusive: 65,536 bytes pass and 65,537 give empty text, with no truncated answer in
// between. The oversized rows differ in what is known in advance: a length header, chunks without
// a total, and a compressed size that says little about the real one.
TEST(SiteDocuments, TheKnownIssuesCapCountsDecodedBytes) {
  HttpsServer site;
  const auto options = options_for(site);
  const std::string at_cap(65'536, 'a');
  const std::string over_cap(65'537, 'a');
  Reply chunked = body_of(over_cap);
  chunked.chunked = true;
  // 70,000 equal bytes shrink to far less than the cap under gzip, so a count of the bytes on the
  // wire would let this body through.
  Reply inflating = body_of(std::string(70'000, 'a'));
  inflating.gzip = true;
  struct Case {
    std::string name;
    Reply reply;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"65,536 bytes", body_of(at_cap), at_cap},
      {"65,537 bytes with a Content-Length", body_of(over_cap), ""},
      {"65,537 bytes in chunks", chunked, ""},
      {"gzip that inflates past the cap", inflating, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.serve(std::string(known_issues_path), c.reply);
    EXPECT_EQ(fetch_known_issues(options), c.answer);
  }
}

// The two documents treat the same bad bytes differently: known issues are dropped as a whole,
// while messages are repaired byte by byte and kept.
TEST(SiteDocuments, BytesThatAreNotUtf8) {
  HttpsServer site;
  const auto options = options_for(site);
  struct Case {
    std::string name;
    std::string body;
    std::string messages;
  };
  // The UTF-16 row is FF FE, "{", 0, "}", 0. The two BOM bytes are each replaced, and the zero
  // bytes are valid UTF-8 and stay. The explicit length 6 is needed because a plain C string would
  // end at the first zero.
  const std::vector<Case> cases = {
      {"a 0xE9 byte", "{\"t\":\"caf\xE9\"}", "{\"t\":\"caf" + replacement + "\"}"},
      {"UTF-16 with its BOM", std::string("\xFF\xFE{\0}\0", 6),
       replacement + replacement + "{" + std::string(1, '\0') + "}" + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.serve(std::string(known_issues_path), body_of(c.body));
    site.serve(std::string(messages_path), body_of(c.body));
    EXPECT_EQ(fetch_known_issues(options), "");
    EXPECT_EQ(fetch_messages(options), c.messages);
  }
}

TEST(SiteDocuments, EveryFailureIsEmptyText) {
  HttpsServer site;
  // The target of the redirect to http. It exists only to count requests, which must stay at zero.
  HttpsServer other;
  auto options = options_for(site);
  Reply slow = body_of("{}");
  // A hundred times the 300 ms time-out of its row, so the answer can only come from the time-out.
  slow.delay = std::chrono::seconds(30);
  struct Case {
    std::string name;
    Reply reply;
    // Rows that name no time-out get 30 seconds, so a slow build does not turn a status check into
    // a time-out.
    std::chrono::milliseconds timeout{30'000};
  };
  const std::vector<Case> cases = {
      {"404", Reply::with_body("{}", 404)},
      {"500", Reply::with_body("{}", 500)},
      {"a redirect to http", Reply::redirect("http://127.0.0.1:" + std::to_string(other.port()) + "/doc")},
      {"past the time-out", slow, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, since the options are shared and the short time-out must not leak into
    // another row.
    options.document_timeout = c.timeout;
    site.serve(std::string(known_issues_path), c.reply);
    site.serve(std::string(messages_path), c.reply);
    EXPECT_EQ(fetch_known_issues(options), "");
    EXPECT_EQ(fetch_messages(options), "");
  }
  // One byte over the 10 MiB messages cap. An oversized body is dropped whole here too.
  site.serve(std::string(messages_path), body_of(std::string(10u * 1024 * 1024 + 1, 'm')));
  EXPECT_EQ(fetch_messages(options), "");
  EXPECT_EQ(other.requests("/doc"), 0);

  // Kept as a named object so that the port stays reserved and refusing while both fetches run.
  // This covers a failure before any reply, unlike the rows above.
  const test::RefusingPort closed_port;
  options.origin = closed_port.https_origin();
  EXPECT_EQ(fetch_known_issues(options), "");
  EXPECT_EQ(fetch_messages(options), "");
}

TEST(SiteDocuments, TheRequestsAsSentAndHttpsRedirectsFollowed) {
  HttpsServer site;
  const auto options = options_for(site);
  // Unlike the redirect to http in the failure test, this one stays on https and is followed to
  // the moved document.
  site.serve(std::string(messages_path), Reply::redirect(site.url("/moved/messages.json")));
  site.serve("/moved/messages.json", body_of(R"({"messages":[]})"));
  site.serve(std::string(known_issues_path), body_of(R"({"schema":1})"));
  EXPECT_EQ(fetch_messages(options), R"({"messages":[]})");
  EXPECT_EQ(fetch_known_issues(options), R"({"schema":1})");
  for (const std::string_view path : {messages_path, known_issues_path}) {
    const auto received = site.received(path);
    // Exactly one request per original path shows that there was no retry. The empty query and the
    // two empty headers show that these public documents are asked for without any identification.
    ASSERT_EQ(received.size(), 1u) << path;
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].query, "");
    EXPECT_EQ(received[0].header("authorization"), "");
    EXPECT_EQ(received[0].header("apikey"), "");
  }

  // The partner document is the exception: it is fetched for one account, and the token travels as
  // a bearer header.
  site.serve(std::string(partner_path), body_of(R"({"partner":true})"));
  auto summary = get_partner_summary("token-a", options);
  ASSERT_TRUE(summary) << summary.error();
  const auto received = site.received(partner_path);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("authorization"), "Bearer token-a");
}

// Pins the values the Hub ships with. The other tests of this suite build their bodies around
// these caps, so changing a cap means changing those sizes too.
TEST(SiteDocuments, ProductValues) {
  const auto product = SiteDocumentOptions::product();
  EXPECT_EQ(product.document_timeout, std::chrono::seconds(12));
  EXPECT_EQ(product.partner.timeout, std::chrono::seconds(20));
  EXPECT_EQ(product.known_issues_cap, 65'536u);
  EXPECT_EQ(product.messages_cap, 10u * 1024 * 1024);
  EXPECT_EQ(partner_path, "/api/partner");
  EXPECT_EQ(messages_path, "/hub/messages.json");
  EXPECT_EQ(known_issues_path, "/hub/known-issues.json");
}

// The rows, with the site of this suite as the Hub's web site and every page call traced.
class SiteDocumentRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the setenv, because trace_file() reads the folder through this pointer.
    trace_folder_ = new test::TempDir();
    // The trace file is chosen once per process: before the first call of any row.
    ::setenv("OSTREVAN_HUB_TRACE_COMMANDS", trace_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("OSTREVAN_HUB_TRACE_COMMANDS");
    // Runs after the variable is cleared, so no later reader of the environment is pointed at a
    // deleted folder.
    delete trace_folder_;
  }
  static std::string trace_file() { return (trace_folder_->path() / "trace").string(); }

  // The overrides are set before the hub is assembled, so the hub is built with this test's site
  // and certificate in place.
  SiteDocumentRows() {
    env_.set("OSTREVAN_HUB_SITE", site_.base_url());
    env_.set("OSTREVAN_HUB_CA_FILE", site_.ca_file().string());
    hub_ = std::make_unique<test::AssembledHub>(machine_.app());
  }

  static inline test::TempDir* trace_folder_ = nullptr;
  HttpsServer site_;
  test::Machine machine_;
  test::ScopedEnv env_;
  // Declared last and so destroyed first: the hub goes away while its site, machine folder and
  // environment overrides still exist.
  std::unique_ptr<test::AssembledHub> hub_;
};

TEST_F(SiteDocumentRows, AStalledDocumentDelaysOnlyItself) {
  Reply stalled = body_of(R"({"messages":[]})");
  // The body stops after four bytes, so the request has been answered but cannot complete until
  // the stalls are ended.
  stalled.stall_after = 4;
  site_.serve(std::string(messages_path), stalled);
  site_.serve(std::string(known_issues_path), body_of(R"({"schema":1})"));
  site_.serve(std::string(partner_path), body_of(R"({"partner":false})"));

  auto messages = hub_->start("fetch_messages", json::Value::object());
  auto known = hub_->start("fetch_known_issues", json::Value::object());
  auto partner = hub_->start("get_partner_summary", json::Value{{"token", "token-a"}});
  // Getting both answers here, while messages is still held up, is the actual proof. If the
  // commands ran one after another, these calls would wait behind the stalled one.
  const auto known_answer = known.get();
  const auto partner_answer = partner.get();
  // A zero wait only asks for the state: the messages answer must still be outstanding.
  EXPECT_EQ(messages.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The other answers may come before the stalled body reaches its stall: ending stalls earlier would
  // miss it, and it would then wait until the Hub gives up.
  site_.wait_until_stalled();
  site_.end_stalls();
  const auto messages_answer = messages.get();

  EXPECT_TRUE(known_answer.ok);
  // The two public documents reach the page as a JSON text, quoted and escaped, whereas the
  // partner summary arrives as the object itself.
  EXPECT_EQ(known_answer.text, R"("{\"schema\":1}")");
  EXPECT_EQ(partner_answer.text, R"({"partner":false})");
  EXPECT_EQ(messages_answer.text, R"("{\"messages\":[]}")");
}

TEST_F(SiteDocumentRows, EachTokenGetsItsOwnSummaryAndNoTokenIsShownOrTraced) {
  // Keys out of alphabetical order, nested values and a null, compared as exact text below: the
  // summary must pass through with nothing reordered or dropped.
  const std::string document_a = R"({"partner":true,"refSlug":"studio-a","codes":["A1","A2"],)"
                                 R"("stats":{"z":1,"a":{"deep":[1,2]}},"pendingCents":2400})";
  const std::string document_b = R"({"pending":true,"partner":false,"extra":null})";
  // The reply depends on the header of each request, so if the two overlapping calls shared or
  // swapped a token, the documents would come back exchanged.
  site_.serve(std::string(partner_path), [&](const test::ReceivedRequest& request) {
    const std::string authorization = request.header("authorization");
    if (authorization == "Bearer secret-token-a") return body_of(document_a);
    if (authorization == "Bearer secret-token-b") return body_of(document_b);
    return Reply::with_body("{}", 401);
  });
  auto a = hub_->start("get_partner_summary", json::Value{{"token", "secret-token-a"}});
  auto b = hub_->start("get_partner_summary", json::Value{{"token", "secret-token-b"}});
  EXPECT_EQ(a.get().text, document_a);
  EXPECT_EQ(b.get().text, document_b);
  // This token matches neither branch and gets the 401, which the page sees as an expired session.
  EXPECT_EQ(hub_->refusal("get_partner_summary", json::Value{{"token", "secret-token-c"}}),
            "Your session expired. Sign in again to refresh your account.");

  // The file is shared by the whole suite and may hold lines of other rows. Finding the command
  // name first matters: in an empty trace the search for the token would succeed without proving
  // anything.
  std::ifstream trace(trace_file());
  std::stringstream traced;
  traced << trace.rdbuf();
  EXPECT_NE(traced.str().find("get_partner_summary"), std::string::npos) << "nothing was traced";
  EXPECT_EQ(traced.str().find("secret-token"), std::string::npos) << traced.str();
}

// A reply that arrives but is no usable JSON gets one sentence, and a server error gets another
// that suggests a retry.
TEST_F(SiteDocumentRows, SummariesThatCannotBeReadAndArgumentsThatAreWrong) {
  struct Case {
    std::string name;
    Reply reply;
    std::string sentence;
  };
  Reply html = Reply::with_body("<html><body>Sign in</body></html>");
  html.content_type = "text/html";
  // The first body is well-formed JSON, 600 arrays deep, so it is refused for its depth alone.
  const std::vector<Case> cases = {
      {"past the depth limit", body_of(std::string(600, '[') + std::string(600, ']')),
       "Account information could not be read."},
      {"HTML with status 200", html, "Account information could not be read."},
      {"500", Reply::with_body("{}", 500),
       "Could not load account information. Check your connection and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.serve(std::string(partner_path), c.reply);
    EXPECT_EQ(hub_->refusal("get_partner_summary", json::Value{{"token", "t"}}), c.sentence);
  }
  // Taken after the rows above have sent their requests. An unchanged count at the end shows that
  // bad arguments are refused before anything reaches the network.
  const int sent = site_.requests(partner_path);
  // A missing token and a number in its place give the same sentence.
  for (const json::Value& args : {json::Value::object(), json::Value{{"token", 7}}}) {
    EXPECT_EQ(hub_->refusal("get_partner_summary", args),
              "Invalid argument `token` of command `get_partner_summary`: expected a text");
  }
  EXPECT_EQ(site_.requests(partner_path), sent);
}

}  // namespace
}  // namespace hub::account
