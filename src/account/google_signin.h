// Google sign-in through the user's own browser: the account service's authorization flow with PKCE
// (S256). The Hub opens the authorization address in the browser, waits for the browser's redirect on
// a loopback listener of its own, and trades the code and the PKCE verifier for a Session through
// request_token (grant "pkce"). PKCE binds the code to this sign-in: a code from any other authorization
// fails at the exchange. No state parameter is sent.
// One blocking call for the whole flow (up to the wait and one exchange): the blocking pool runs it.
// Nothing outlives a call; each has its own verifier, listener and port, so calls may run at once.
// It must never: let a child process inherit the listener, wait past its deadline by more than one
// poll step, answer a second redirect, exchange a code twice, echo what it received to the browser,
// or put the code or the verifier into a sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "account/account_requests.h"

namespace hub::account {

inline constexpr std::string_view google_timed_out_sentence = "Google sign-in timed out. Please try again.";
// {} is the redirect's error_description, else its error, with "+" read as a space.
inline constexpr std::string_view google_failed_prefix = "Google sign-in failed: ";
// {} is the system's text.
inline constexpr std::string_view loopback_bind_prefix = "loopback bind failed: ";
inline constexpr std::string_view loopback_error_prefix = "loopback error: ";
inline constexpr std::string_view google_stopped_sentence = "Google sign-in stopped: the Hub is quitting.";

// The PKCE pair of one sign-in: 43 characters each, unpadded base64url.
struct Pkce {
  std::string verifier;   // of 32 random bytes
  std::string challenge;  // of the SHA-256 digest of the verifier's characters
};
// Fails with the random source's text.
Result<Pkce> make_pkce();
std::string pkce_challenge(std::string_view verifier);

// {base}/auth/v1/authorize?provider=google&redirect_to={percent-encoded
// "http://127.0.0.1:{port}"}&code_challenge={challenge}&code_challenge_method=s256
std::string google_authorization_address(std::string_view base_url, std::uint16_t port,
                                         std::string_view challenge);

struct GoogleSignInOptions {
  AccountOptions account = AccountOptions::product();
  // How long the browser may take to come back.
  std::chrono::milliseconds wait{180'000};
  // The listener is polled in steps of this length; the stop test runs once per step.
  std::chrono::milliseconds poll_step{120};
  // What one connection may take to deliver its request; never past the wait's deadline.
  std::chrono::milliseconds receive_timeout{5'000};
  // The answer pages' title.
  std::string product_name = "Ostrevan Hub";
  // Opens the authorization address in the user's browser; its failure sentence is the answer.
  std::function<Result<void>(const std::string& address)> open_browser;
  // True ends the wait (the Hub is quitting). Optional.
  std::function<bool()> stop;
};

// The product's wait (180 s unless the test configuration shortens it), steps and time-outs.
GoogleSignInOptions google_product_options(std::function<Result<void>(const std::string&)> open_browser,
                                           std::function<bool()> stop);

// The whole flow. Fails with the client's HTTPS sentence for a base that is not https (nothing is
// opened), the random source's text, "loopback bind failed: …", the opener's sentence,
// "loopback error: …", google_timed_out_sentence, "Google sign-in failed: …",
// google_stopped_sentence, or the exchange's request_token sentence. The listener is closed when it
// returns, whatever the outcome.
Result<Session> sign_in_with_google(const GoogleSignInOptions& options);

}  // namespace hub::account
