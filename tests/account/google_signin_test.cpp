#include "account/google_signin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/google_redirect.h"
#include "platform/json/json.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/os/opener.h"
#include "support/account_service.h"
#include "support/browser_driver.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace hub::account {
namespace {

using namespace std::chrono_literals;
using test::browser_request;
using test::send_request;

const std::string product = "Ostrevan Hub";
// Answers are compared whole, so heads, spacing and page text have to match byte for byte. A 204
// goes to a request that leaves the wait running, a 400 to a request line that is too long.
const std::string page_204 = "HTTP/1.1 204 No Content\r\n\r\n";
const std::string page_400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string head_200 = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n\r\n";
// This page depends on the redirect alone: it is sent once a code has arrived, and the tests
// expect it even where the exchange fails afterwards.
const std::string signed_in_answer =
    head_200 +
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ostrevan Hub</title></head><body "
    "style=\"margin:0;font-family:system-ui;background:#0c0d10;color:#cfd3da;display:flex;align-items:center;"
    "justify-content:center;height:100vh\"><div><h2>You're signed in.</h2><p>You can close this tab and "
    "return to the Ostrevan Hub.</p></div></body></html>";
const std::string not_signed_in_answer =
    head_200 +
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ostrevan Hub</title></head><body "
    "style=\"margin:0;font-family:system-ui;background:#0c0d10;color:#cfd3da;display:flex;align-items:center;"
    "justify-content:center;height:100vh\"><div><h2>Sign-in did not complete.</h2><p>Return to the Ostrevan "
    "Hub and try again.</p></div></body></html>";

// Folds both results into one string, so a table row needs one expected value and a mismatch
// prints the error itself.
std::string outcome(const Result<Session>& session) {
  if (!session) return "error: " + session.error();
  return "session " + session->email;
}

// One sign-in against the stand-in service, with a browser played by `browser` on a thread of its own
// (started by the opener, as a real browser starts when the Hub opens the address). The browser's
// answers are collected in order.
class GoogleSignIn : public ::testing::Test {
 protected:
  using Browser = std::function<void(const std::string& address, std::vector<std::string>& answers)>;

  GoogleSignIn() {
    service.add_user("google.user@example.org", "unused");
    options.account = AccountOptions{.base_url = service.base_url(),
                                     .publishable_key = std::string(test::stand_in_publishable_key),
                                     .extra_ca_file = service.ca_file().string()};
    // Long enough that a slow machine does not time out; tests about the deadline shorten it. The
    // receive time-out of 1 s keeps the row with a silent connection short, as the product value
    // is 5 s.
    options.wait = 60s;
    options.receive_timeout = 1s;
    options.product_name = product;
  }

  // Runs one sign-in and returns after the browser thread has ended. The opener captures this
  // call's locals by reference, so it must not be used after the return: each call installs a new
  // one, and tests that bypass this method set their own.
  Result<Session> sign_in(Browser browser) {
    std::thread thread;
    options.open_browser = [&](const std::string& address) -> Result<void> {
      opened.push_back(address);
      // The address is copied into the thread, because the reference handed to the opener need not
      // outlive the opener's return.
      thread = std::thread([this, browser, address] {
        // An exception that leaves a thread's function ends the whole test program, so it is
        // turned into a test failure here.
        try {
          browser(address, answers);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "browser: " << error.what();
        }
      });
      return ok();
    };
    auto session = sign_in_with_google(options);
    // The join is what lets the tests read the answers without a lock. The thread is not joinable
    // when the sign-in failed before it called the opener.
    if (thread.joinable()) thread.join();
    return session;
  }

  // Reads the first recorded address, so a test with several sign-ins has to clear the list before
  // each one or it would check an old port. With no address recorded, at() throws.
  std::uint16_t port() const { return test::redirect_port(opened.at(0)); }

  // The browser's road: the authorization address, then the service's redirect back to the Hub.
  test::LoopbackTarget follow(const std::string& address) const {
    return test::loopback_target(test::follow_authorization(address, service.ca_file()));
  }

  // Gives JSON null both when there was no such exchange and when its body does not parse, so a
  // single is_object check covers the two.
  json::Value exchange_body(std::size_t index = 0) const {
    const auto requests = service.token_requests();
    if (requests.size() <= index) return nullptr;
    auto body = json::parse(requests[index].body);
    return body ? *body : json::Value(nullptr);
  }

  test::AccountService service;
  GoogleSignInOptions options;
  std::vector<std::string> opened;
  std::vector<std::string> answers;
};

TEST_F(GoogleSignIn, TheBrowserComesBackWithACode) {
  auto session = sign_in([this](const std::string& address, std::vector<std::string>& got) {
    const auto back = follow(address);
    // Browsers ask for an icon on their own. That request must get its 204 without ending the
    // wait, or the real redirect after it would find no listener.
    got.push_back(send_request(back.port, {browser_request("/favicon.ico")}));
    got.push_back(send_request(back.port, {browser_request(back.target)}));
  });
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->email, "google.user@example.org");
  EXPECT_TRUE(service.access_token_valid(session->access_token));
  EXPECT_FALSE(session->refresh_token.empty());
  EXPECT_EQ(answers, (std::vector<std::string>{page_204, signed_in_answer}));

  // The authorization address names the listener's own port and a challenge of the right shape.
  ASSERT_EQ(opened.size(), 1u);
  const std::string expected_start =
      service.base_url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A" +
      std::to_string(port()) + "&code_challenge=";
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(opened[0].rfind(expected_start, 0), 0u) << opened[0];
  const std::string suffix = "&code_challenge_method=s256";
  // The challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, and at
  // 6 bits a character that takes 43 characters.
  ASSERT_EQ(opened[0].size(), expected_start.size() + 43 + suffix.size()) << opened[0];
  EXPECT_EQ(opened[0].substr(opened[0].size() - suffix.size()), suffix);

  // One exchange: the code with this sign-in's verifier (the stand-in checked it against the challenge).
  ASSERT_EQ(service.token_requests().size(), 1u);
  EXPECT_EQ(service.token_requests()[0].query, "grant_type=pkce");
  const json::Value body = exchange_body();
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.begin().key(), "auth_code");
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_TRUE(test::nothing_listens(port()));
}

// Each row's browser skips the authorization and sends made-up redirects straight to the port. The
// service has issued none of these codes, so an exchange that does take place ends in its flow
// state error.
TEST_F(GoogleSignIn, RedirectsWithoutAUsableCodeOrError) {
  struct Case {
    std::vector<std::string> targets;  // sent in order, one connection each
    std::vector<std::string> answers;
    std::string outcome;
    // No value means that no exchange may happen at all; an empty string means that one happens
    // with an empty code.
    std::optional<std::string> exchanged_code;
  };
  const std::string bound_fails = "error: invalid flow state, no valid flow state found";
  // A bare "code" without "=" is no parameter, and "/?a=1?code=2" yields only "a=1" because the
  // query stops at the second question mark. Of two codes the first counts, and an error wins over
  // a code beside it. In a description "+" becomes a space while percent escapes stay:
  // "No%20way+%3Cb%3E" is shown as "No%20way %3Cb%3E".
  const Case cases[] = {
      // The code travels on as it stood in the address.
      {{"/favicon.ico", "/?code=a%2Bb+c&x=1"}, {page_204, signed_in_answer}, bound_fails, "a%2Bb+c"},
      {{"/?code=", "/?code=late"}, {signed_in_answer}, bound_fails, ""},
      {{"/?code", "/?a=1?code=2", "/?Code=3", "/?xcode=4", "/?code=abc&code=def"},
       {page_204, page_204, page_204, page_204, signed_in_answer},
       bound_fails,
       "abc"},
      {{"/?code=c&error=x"}, {not_signed_in_answer}, "error: Google sign-in failed: x", std::nullopt},
      {{"/?error=e&error_description=User+cancelled"},
       {not_signed_in_answer},
       "error: Google sign-in failed: User cancelled",
       std::nullopt},
      {{"/?error=access_denied&error_description=No%20way+%3Cb%3E"},
       {not_signed_in_answer},
       "error: Google sign-in failed: No%20way %3Cb%3E",
       std::nullopt},
      {{"/?error=<script>alert(1)</script>"},
       {not_signed_in_answer},
       "error: Google sign-in failed: <script>alert(1)</script>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.back());
    // A new service per row keeps the exchange count at 0 or 1. Its address and its CA file have
    // to be set together, or the HTTPS connection would be checked against the wrong authority.
    test::AccountService fresh;
    options.account.base_url = fresh.base_url();
    options.account.extra_ca_file = fresh.ca_file().string();
    opened.clear();
    answers.clear();
    auto session = sign_in([&c](const std::string& address, std::vector<std::string>& got) {
      const std::uint16_t back = test::redirect_port(address);
      for (std::size_t i = 0; i < c.targets.size(); ++i) {
        // The requests after the one that ends the wait are never answered.
        if (i < c.answers.size()) got.push_back(send_request(back, {browser_request(c.targets[i])}));
      }
    });
    EXPECT_EQ(outcome(session), c.outcome);
    EXPECT_EQ(answers, c.answers);
    const auto exchanges = fresh.token_requests();
    if (c.exchanged_code) {
      ASSERT_EQ(exchanges.size(), 1u);
      const auto body = json::parse(exchanges[0].body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["auth_code"].get<std::string>(), *c.exchanged_code);
    } else {
      EXPECT_TRUE(exchanges.empty());
    }
    EXPECT_TRUE(test::nothing_listens(port()));
  }
}

TEST_F(GoogleSignIn, ACodeIssuedForAnotherChallengeFailsAtTheExchange) {
  // The code is a real one, but bound to the challenge of a verifier made of 43 times "A". This
  // sign-in sends its own verifier, so the service has to refuse the pair.
  const std::string foreign = service.issue_code(pkce_challenge(std::string(43, 'A')), "other@example.org");
  auto session = sign_in([&foreign](const std::string& address, std::vector<std::string>& got) {
    got.push_back(send_request(test::redirect_port(address), {browser_request("/?code=" + foreign)}));
  });
  EXPECT_EQ(outcome(session), "error: code challenge does not match previously saved code verifier");
  EXPECT_EQ(answers, (std::vector<std::string>{signed_in_answer}));
}

TEST_F(GoogleSignIn, ASecondRedirectIsNeverAnswered) {
  // The start value differs from the expected empty answer, so a browser that fails before reading
  // the second connection cannot make the test pass.
  std::string second_answer = "unset";
  auto session = sign_in([this, &second_answer](const std::string& address, std::vector<std::string>& got) {
    const auto back = follow(address);
    // Both requests are on their way before the Hub reads the first.
    test::LoopbackConnection first(back.port);
    test::LoopbackConnection second(back.port);
    first.send(browser_request(back.target));
    second.send(browser_request(back.target));
    got.push_back(first.read_answer());
    second_answer = second.read_answer();
  });
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(answers, (std::vector<std::string>{signed_in_answer}));
  EXPECT_EQ(second_answer, "");
  EXPECT_EQ(service.token_requests().size(), 1u);
}

TEST_F(GoogleSignIn, NoRedirectTimesOutAndFreesThePort) {
  options.wait = 300ms;
  // This browser ends at once without connecting, so the wait can finish only at its deadline.
  auto session = sign_in([](const std::string&, std::vector<std::string>&) {});
  EXPECT_EQ(outcome(session), "error: Google sign-in timed out. Please try again.");
  EXPECT_TRUE(test::nothing_listens(port()));
  EXPECT_TRUE(service.token_requests().empty());
}

// One connection of a flood: a request sent, then a reset in place of a close, so that the flood leaves
// no closed connections waiting on this side and cannot run out of loopback ports.
void flood_once(std::uint16_t port) {
  auto stream = net::connect_loopback(port);
  // A failed connection is expected once the listener has closed, so it is passed over without a
  // test failure.
  if (stream.error) return;
  (void)net::send_all(stream.value.fd(), browser_request("/favicon.ico"));
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(stream.value.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

TEST_F(GoogleSignIn, AFloodOfConnectionsDoesNotKeepTheWaitGoingPastItsDeadline) {
  options.wait = 300ms;
  std::atomic<bool> answered = false;
  std::atomic<bool> flood_ran_out = false;
  std::vector<std::thread> flood;
  options.open_browser = [&](const std::string& address) -> Result<void> {
    opened.push_back(address);
    const std::uint16_t at = test::redirect_port(address);
    // Several at once, so that the listener's queue never runs empty between two accepts.
    for (int i = 0; i < 8; ++i) {
      flood.emplace_back([&answered, &flood_ran_out, at] {
        try {
          // The bound of 200,000 rounds per thread, 1,600,000 connections in all, ends the test
          // even if the sign-in never returns while connections keep coming. A thread that uses up
          // its rounds sets the flag, since the time-out might then be due to the flood's end.
          for (int round = 0; round < 200'000 && !answered; ++round) flood_once(at);
          if (!answered) flood_ran_out = true;
        } catch (...) {
          ADD_FAILURE() << "the flood failed";
        }
      });
    }
    return ok();
  };
  auto session = sign_in_with_google(options);
  // Has to be set before the joins, as it is what tells the threads to stop.
  answered = true;
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(outcome(session), "error: Google sign-in timed out. Please try again.");
  // The answer came while the flood still ran, not once it had stopped.
  EXPECT_FALSE(flood_ran_out);
  EXPECT_TRUE(test::nothing_listens(port()));
  EXPECT_TRUE(service.token_requests().empty());
}

// Whether the Hub closed the connection (it was accepted) rather than reset it with the listener.
bool closed_by_the_hub(const net::Stream& connection) {
  const timeval guard{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char byte = 0;
  return ::recv(connection.fd(), &byte, 1, 0) == 0;
}

TEST_F(GoogleSignIn, ConnectionsWaitingAtTheDeadlineAreNotServedPastIt) {
  // Silent connections, all in the listener's queue before the wait begins: the first one accepted
  // holds the wait up to its deadline, and none may be accepted after it.
  options.wait = 1ms;
  // Keeps the client ends open until they are examined after the sign-in; closing them earlier
  // would leave nothing to read the outcome from.
  std::vector<net::Stream> waiting;
  options.open_browser = [&](const std::string& address) -> Result<void> {
    opened.push_back(address);
    for (int i = 0; i < 4; ++i) {
      // The kernel completes a loopback connection without the listener calling accept, so all
      // four can be queued while the opener is still running.
      auto connection = net::connect_loopback(test::redirect_port(address));
      if (connection.error) return fail("no connection: " + connection.error.message());
      waiting.push_back(std::move(connection.value));
    }
    return ok();
  };
  EXPECT_EQ(outcome(sign_in_with_google(options)), "error: Google sign-in timed out. Please try again.");
  ASSERT_EQ(waiting.size(), 4u);
  int accepted = 0;
  for (const auto& connection : waiting) accepted += closed_by_the_hub(connection) ? 1 : 0;
  // One, or two should the clock not have moved past the deadline by the first check after it.
  EXPECT_LE(accepted, 2);
  EXPECT_TRUE(test::nothing_listens(port()));
}

// Each play gets the port and target of a followed authorization, so its target carries a valid
// code. Whatever it sends besides that, the sign-in still has to end in a session.
TEST_F(GoogleSignIn, SlowSplitIdleAndOversizedRequestsStillLeadToASession) {
  using Play =
      std::function<void(std::uint16_t port, const std::string& target, std::vector<std::string>& got)>;
  struct Case {
    const char* name;
    Play play;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"bytes once the Hub waits for them",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         test::LoopbackConnection connection(port);
         // Sent only once the Hub has taken the connection and reads it.
         EXPECT_TRUE(test::wait_until_accepted(port));
         connection.send(browser_request(target));
         got.push_back(connection.read_answer());
       },
       {signed_in_answer}},
      {"a split line",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         // The request goes out as bytes 0 to 8, bytes 9 to 20 and the rest, so the Hub has to
         // gather it over several reads.
         const std::string request = browser_request(target);
         got.push_back(
             send_request(port, {request.substr(0, 9), request.substr(9, 12), request.substr(21)}, 50ms));
       },
       {signed_in_answer}},
      {"an idle connection first",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         // Connects first and stays silent, so the Hub has to give it up after the receive
         // time-out before it reaches the real request. It is closed without an answer, hence the
         // empty string.
         test::LoopbackConnection idle(port);
         got.push_back(send_request(port, {browser_request(target)}));
         got.push_back(idle.read_answer());
       },
       {signed_in_answer, ""}},
      {"a long line first",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         // The line is longer than the 4096 bytes allowed, so it gets a 400 and its code is not
         // used; the wait goes on for the next request.
         got.push_back(send_request(port, {browser_request("/?code=" + std::string(5000, 'x'))}));
         got.push_back(send_request(port, {browser_request(target)}));
       },
       {page_400, signed_in_answer}},
      {"a line of exactly 4096 bytes",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         std::string line = "GET /?x=";
         // The start is 8 bytes and the end, from the space to the line feed, is 10, which leaves
         // 4078 for the filler: 8 + 4078 + 10 = 4096. The line feed counts, and a line of exactly
         // the limit is still accepted; it gets a 204 as it holds no code.
         line += std::string(4096 - line.size() - 10, 'y') + " HTTP/1.1\n";
         got.push_back(send_request(port, {line + "\r\n"}));
         got.push_back(send_request(port, {browser_request(target)}));
       },
       {page_204, signed_in_answer}},
      {"a line feed without carriage returns",
       [](std::uint16_t port, const std::string& target, std::vector<std::string>& got) {
         got.push_back(send_request(port, {"GET " + target + " HTTP/1.1\nHost: 127.0.0.1\n\n"}));
       },
       {signed_in_answer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers.clear();
    opened.clear();
    auto session = sign_in([&](const std::string& address, std::vector<std::string>& got) {
      const auto back = follow(address);
      c.play(back.port, back.target, got);
    });
    EXPECT_EQ(outcome(session), "session google.user@example.org");
    EXPECT_EQ(answers, c.answers);
  }
}

TEST_F(GoogleSignIn, AnUnreadableExchangeAnswerGivesItsSentenceAndClosesTheListener) {
  // The target of the redirect row. Its request count must stay at 0, so that the code and
  // verifier are not sent on to another address.
  test::HttpsServer elsewhere;
  struct Case {
    test::Reply reply;
    std::string outcome;
  };
  // The JSON text is 20 bytes, so the padding brings the body to 10,485,761 bytes, one more than
  // the limit. The JSON itself is valid, so size is the only reason to refuse it.
  test::Reply oversized =
      test::Reply::with_body(R"({"access_token":"a"})" + std::string(10u * 1024 * 1024 - 20 + 1, ' '), 200);
  test::Reply malformed = test::Reply::with_body(R"({"access_token":"a",})", 200);
  // The expected text for malformed JSON comes from the parser itself and so follows its wording.
  // For the redirect only the start of the message is given, which is why the loop compares
  // prefixes.
  const Case cases[] = {
      {oversized, "error: the response is larger than 10485760 bytes"},
      {malformed, "error: " + json::parse(R"({"access_token":"a",})").error()},
      {test::Reply::redirect("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/token", 302),
       "error: Network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    opened.clear();
    answers.clear();
    service.script_token_reply(c.reply);
    auto session = sign_in([this](const std::string& address, std::vector<std::string>& got) {
      const auto back = follow(address);
      got.push_back(send_request(back.port, {browser_request(back.target)}));
    });
    ASSERT_FALSE(session);
    EXPECT_EQ(("error: " + session.error()).rfind(c.outcome, 0), 0u) << session.error();
    // The browser has its page before the exchange fails, so the answer is the same in every row.
    EXPECT_EQ(answers, (std::vector<std::string>{signed_in_answer}));
    EXPECT_TRUE(test::nothing_listens(port()));
  }
  EXPECT_EQ(elsewhere.requests("/token"), 0);
}

TEST_F(GoogleSignIn, AFailingOpenerAndAQuitEndTheWaitWithNothingListening) {
  options.open_browser = [this](const std::string& address) -> Result<void> {
    opened.push_back(address);
    return fail("Cannot start xdg-open: No such file or directory");
  };
  // The opener's own error comes back unchanged, and without waiting for a redirect that cannot
  // come.
  EXPECT_EQ(outcome(sign_in_with_google(options)), "error: Cannot start xdg-open: No such file or directory");
  EXPECT_TRUE(test::nothing_listens(port()));

  // Cleared so that the port check below looks at the second sign-in's listener.
  opened.clear();
  std::atomic<bool> quitting = false;
  // The flag is atomic because the browser thread sets it while the sign-in asks for it. No
  // request is sent, so the stop check alone has to end the 60 s wait.
  options.stop = [&quitting] { return quitting.load(); };
  auto session = sign_in([&quitting](const std::string&, std::vector<std::string>&) { quitting = true; });
  EXPECT_EQ(outcome(session), "error: Google sign-in stopped: the Hub is quitting.");
  EXPECT_TRUE(test::nothing_listens(port()));
}

TEST_F(GoogleSignIn, ABaseThatIsNotHttpsOpensNothing) {
  // Stays false only if the address is refused before the opener runs; the error text alone would
  // not show that.
  bool called = false;
  options.account.base_url = "http://127.0.0.1:9";
  options.open_browser = [&called](const std::string&) -> Result<void> {
    called = true;
    return ok();
  };
  EXPECT_EQ(outcome(sign_in_with_google(options)),
            "error: only HTTPS addresses are allowed, not http://127.0.0.1:9");
  EXPECT_FALSE(called);
}

// The real opener starts xdg-open as a child; the listener must not be inherited by it (or by the
// browser it starts), or the port would stay taken after the sign-in.
TEST_F(GoogleSignIn, AChildOfTheOpenerDoesNotHoldThePort) {
  test::TempDir folder;
  const auto hold = folder.path() / "hold";
  const auto started = folder.path() / "started";
  // The marker has to exist before the script starts, since the script ends as soon as it finds
  // the file gone.
  folder.write("hold", "");
  folder.write("bin/xdg-open", "#!/bin/sh\n: > '" + started.string() + "'\nwhile [ -e '" + hold.string() +
                                   "' ]; do sleep 0.05; done\n");
  std::filesystem::permissions(folder.path() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", ((folder.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

  options.wait = 200ms;
  // Uses the real opener, which finds the script above since its folder comes first in PATH. The
  // system folders stay in PATH for the sleep command.
  options.open_browser = [this](const std::string& address) {
    opened.push_back(address);
    return os::open_url(address);
  };
  const auto session = sign_in_with_google(options);
  ::setenv("PATH", saved.c_str(), 1);
  // The child has started (and runs on) when the port is checked.
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome(session), "error: Google sign-in timed out. Please try again.");
  EXPECT_TRUE(test::nothing_listens(port()));
  // Lets the child end, and so must come after the port check: with the child gone, an inherited
  // listener would be closed and go unnoticed. The checks above do not stop the test when they
  // fail, so this line is still reached.
  std::filesystem::remove(hold);
}

TEST(GoogleSignInParts, PercentEncodingQueryParametersAndTheChallenge) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:4711"), "http%3A%2F%2F127.0.0.1%3A4711");
  // Letters, digits and "-._~" stay as they are. A space becomes %20 and not "+", and a character
  // of two UTF-8 bytes gives two escapes, here %C3%BC.
  EXPECT_EQ(percent_encode("aZ09-._~ +&=\xc3\xbc"), "aZ09-._~%20%2B%26%3D%C3%BC");

  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string_view> value;
  };
  // Keeps a missing parameter apart from an empty one: "code=" gives an empty value, while a bare
  // "code" gives none. A value runs to the next "&", so "a=b=c" gives "b=c".
  const Case cases[] = {
      {"code=abc&x=1", "code", "abc"},  {"x=1&code=", "code", ""}, {"code", "code", std::nullopt},
      {"Code=1", "code", std::nullopt}, {"a=b=c", "a", "b=c"},     {"code=1&code=2", "code", "1"},
      {"", "code", std::nullopt},       {"&&code=z", "code", "z"}, {"xcode=1", "code", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_query_param(c.query, c.key), c.value) << c.query;

  // The query ends at the second question mark. The lines below add that blanks or tabs may
  // surround the target, and that a missing query or target gives an empty string.
  EXPECT_EQ(request_query("GET /?a=1?code=2 HTTP/1.1\r"), "a=1");
  EXPECT_EQ(request_query("GET /favicon.ico HTTP/1.1"), "");
  EXPECT_EQ(request_query("  GET\t/x?q=1\tHTTP/1.1"), "q=1");
  EXPECT_EQ(request_query("GET"), "");

  // A verifier and its challenge, worked out with another SHA-256 and base64url implementation.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9qVMpJlU9sxJvRbDDHz4EYxjw"),
            "6q19NBvIln7oDnL2_H_kGPxPjVOk7VD4ZQBuzEDwrd4");
  auto pkce = make_pkce();
  ASSERT_TRUE(pkce) << pkce.error();
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(
      pkce->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Two calls must differ: a verifier that repeated would no longer tie a code to one sign-in.
  EXPECT_NE(make_pkce()->verifier, pkce->verifier);
  EXPECT_EQ(google_authorization_address("https://a.example", 4711, "CH"),
            "https://a.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A4711"
            "&code_challenge=CH&code_challenge_method=s256");
}

TEST(GoogleSignInParts, ProductValues) {
  // Expects the wait variable to be unset when the test starts, since a positive count there would
  // replace the 180 s.
  const auto product_options = google_product_options({}, {});
  EXPECT_EQ(product_options.wait, 180s);
  EXPECT_EQ(product_options.poll_step, 120ms);
  EXPECT_EQ(product_options.receive_timeout, 5s);
  EXPECT_EQ(max_request_line_bytes, 4096u);

  // The test configuration may shorten the wait; a value that is no positive count keeps 180 s.
  ::setenv("OSTREVAN_HUB_GOOGLE_WAIT_MS", "250", 1);
  EXPECT_EQ(google_product_options({}, {}).wait, 250ms);
  // Zero, a negative number, a number with trailing text and plain text are each ignored as a
  // whole, so "12s" is not read as 12.
  for (const char* ignored : {"0", "-5", "12s", "abc"}) {
    ::setenv("OSTREVAN_HUB_GOOGLE_WAIT_MS", ignored, 1);
    EXPECT_EQ(google_product_options({}, {}).wait, 180s) << ignored;
  }
  ::unsetenv("OSTREVAN_HUB_GOOGLE_WAIT_MS");
}

}  // namespace
}  // namespace hub::account
