/*
 * Runs one browser sign-in from start to Session. sign_in_with_google makes the PKCE pair, opens
 * the loopback listener, sends the browser to an address that names the listener's port, then
 * handles connections one at a time until one brings a code or an error, or the wait ends. The
 * challenge travels in that address, while the verifier stays in this call until exchange_code
 * sends it with the code.
 */
#include "account/google_signin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "account/google_redirect.h"
#include "core/overrides.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/net/http_client.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/os/elevation.h"
#include "platform/os/io_error.h"

namespace hub::account {
namespace {

using Clock = net::Clock;

bool https_base(std::string_view base_url) {
  constexpr std::string_view scheme = "https://";
  if (base_url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(base_url[i])) != scheme[i]) return false;
  }
  return true;
}

std::string not_https_sentence(std::string_view base_url) {
  std::string text(net::kNotHttpsText);
  // The 5 is the length of "{url}". The template must contain that mark, since replace throws when
  // find has no match.
  text.replace(text.find("{url}"), 5, base_url);
  return text;
}

// Sends an answer and closes; a failure to write is of no consequence (the browser has gone).
void answer(net::Stream& connection, std::string_view head, std::string_view body = {}) {
  (void)net::send_all(connection.fd(), std::string(head).append(body));
  connection.close();
}

Result<Session> exchange_code(const std::string& code, const std::string& verifier,
                              const AccountOptions& options) {
  json::Value body = json::Value::object();
  body["auth_code"] = code;
  body["code_verifier"] = verifier;
  auto text = json::dump_compact(body);
  if (!text) return text.failure();
  return request_token("pkce", *text, options);
}

// Reads one connection's request within the connection's own time, never past `deadline`.
Redirect read_connection(net::Stream& connection, const GoogleSignInOptions& options,
                         Clock::time_point deadline) {
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.receive_timeout);
  // A stream that cannot be configured gives a default Redirect, whose kind is unread, so the
  // caller closes it and goes on waiting.
  if (net::configure_stream(connection.fd(), timeout, timeout)) return {};
  // With two seconds of the wait left, a connection gets those two seconds rather than its full
  // receive_timeout.
  net::SocketSource source(connection.fd(), std::min(Clock::now() + options.receive_timeout, deadline));
  return read_redirect(source);
}

}  // namespace

Result<Pkce> make_pkce() {
  // 32 bytes are 256 bits; at 6 bits a character, that makes 43 characters without padding.
  auto bytes = os::secure_random_bytes(32);
  if (!bytes) return bytes.failure();
  Pkce pkce;
  pkce.verifier = crypto::base64_encode(*bytes, crypto::Base64::url_safe_unpadded);
  pkce.challenge = pkce_challenge(pkce.verifier);
  return pkce;
}

std::string pkce_challenge(std::string_view verifier) {
  crypto::Sha256 hash;
  // The service repeats this hash over the verifier text it receives, so it must cover the encoded
  // characters and not the raw random bytes.
  hash.update(verifier);
  const crypto::Sha256Digest digest = hash.finish();
  return crypto::base64_encode(digest, crypto::Base64::url_safe_unpadded);
}

std::string google_authorization_address(std::string_view base_url, std::uint16_t port,
                                         std::string_view challenge) {
  return std::string(base_url) + "/auth/v1/authorize?provider=google&redirect_to=" +
         percent_encode("http://127.0.0.1:" + std::to_string(port)) +
         "&code_challenge=" + std::string(challenge) + "&code_challenge_method=s256";
}

GoogleSignInOptions google_product_options(std::function<Result<void>(const std::string&)> open_browser,
                                           std::function<bool()> stop) {
  GoogleSignInOptions options;
  options.wait = google_wait();
  options.open_browser = std::move(open_browser);
  options.stop = std::move(stop);
  return options;
}

Result<Session> sign_in_with_google(const GoogleSignInOptions& options) {
  if (!https_base(options.account.base_url)) return fail(not_https_sentence(options.account.base_url));
  auto pkce = make_pkce();
  if (!pkce) return pkce.failure();

  // Close-on-exec and without address reuse: the browser that the opener starts never holds the port.
  auto opened = net::Listener::open_loopback(0);
  if (opened.error) return fail(std::string(loopback_bind_prefix) + os::io_error_text(opened.error));
  net::Listener listener = std::move(opened.value);

  // The listener is already open at this point: its port has to be known for the address, and the
  // browser may come back at once.
  const std::string address =
      google_authorization_address(options.account.base_url, listener.port(), pkce->challenge);
  if (auto browser = options.open_browser ? options.open_browser(address) : fail("no browser opener");
      !browser) {
    return browser.failure();
  }

  // The clock starts after the opener has returned, so time spent starting the browser does not
  // shorten the wait.
  const auto deadline = Clock::now() + options.wait;
  while (true) {
    // NOTE: checked before every accept, not only when none waits: a flood of connections would
    // otherwise keep the wait going past its deadline for as long as it lasts.
    if (Clock::now() > deadline) return fail(std::string(google_timed_out_sentence));
    // The stop test may be an empty function, and calling that would throw, hence the check before
    // the call.
    if (options.stop && options.stop()) return fail(std::string(google_stopped_sentence));
    net::Accepted accepted = listener.accept(deadline, options.poll_step, options.stop);
    switch (accepted.end) {
      case net::AcceptEnd::deadline:
        return fail(std::string(google_timed_out_sentence));
      case net::AcceptEnd::stopped:
        return fail(std::string(google_stopped_sentence));
      case net::AcceptEnd::failed:
        return fail(std::string(loopback_error_prefix) + os::io_error_text(accepted.error));
      case net::AcceptEnd::connection:
        // This leaves just the switch; the connection is read below. In the next switch, continue
        // goes back to the loop for another connection under the same deadline.
        break;
    }
    const Redirect redirect = read_connection(accepted.stream, options, deadline);
    switch (redirect.kind) {
      case Redirect::Kind::unread:
        accepted.stream.close();
        continue;
      case Redirect::Kind::too_long:
        answer(accepted.stream, bad_request_head);
        continue;
      // A request for a site icon, for example, lands here and must not end the wait, because the
      // real redirect may still follow.
      case Redirect::Kind::other:
        answer(accepted.stream, no_content_head);
        continue;
      case Redirect::Kind::error:
        answer(accepted.stream, answer_page_head, not_signed_in_page(options.product_name));
        // The received reason goes into the returned sentence, while the browser gets the fixed
        // page.
        return fail(std::string(google_failed_prefix) + redirect.value);
      case Redirect::Kind::code:
        // The page is sent before the exchange starts, so a failed exchange shows in the returned
        // Result and not in the browser.
        answer(accepted.stream, answer_page_head, signed_in_page(options.product_name));
        // The listener stays open (and later connections unanswered) until the exchange has ended.
        return exchange_code(redirect.value, pkce->verifier, options.account);
    }
  }
}

}  // namespace hub::account
