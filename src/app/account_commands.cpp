/*
 * Fills the command table with the rows for signing in, renewing a session and reading the site's
 * documents. A row takes its texts from the arguments, answers the first failure it meets, and
 * otherwise makes one blocking account call. The three session rows share one conversion from a
 * session to JSON, so the page gets the same shape however the user signed in.
 */
#include "app/account_commands.h"

#include "account/google_signin.h"
#include "account/signin.h"
#include "account/site_documents.h"

namespace hub::app {
namespace {

// Passes a failure on unchanged, so the page sees the account call's own sentence.
Result<Json> session_answer(const Result<account::Session>& session) {
  if (!session) return session.failure();
  return account::to_json(*session);
}

// The web site's documents: the partner summary fails with its sentences, the two documents never fail.
void add_site_document_commands(Dispatcher& dispatcher) {
  dispatcher.add({"get_partner_summary", CommandKind::async_blocking, [](const Args& args) -> Result<Json> {
                    auto token = args.text("token");
                    if (!token) return token.failure();
                    return account::get_partner_summary(*token);
                  }});
  // The document travels as one JSON string, not as parsed JSON. A failed fetch therefore still
  // resolves the call, with an empty string.
  dispatcher.add({"fetch_messages", CommandKind::async_blocking,
                  [](const Args&) -> Result<Json> { return Json(account::fetch_messages()); }});
  dispatcher.add({"fetch_known_issues", CommandKind::async_blocking,
                  [](const Args&) -> Result<Json> { return Json(account::fetch_known_issues()); }});
}

}  // namespace

void add_account_commands(Dispatcher& dispatcher, Assembly& assembly) {
  add_site_document_commands(dispatcher);
  dispatcher.add({"auth_signin", CommandKind::async_blocking, [](const Args& args) -> Result<Json> {
                    auto email = args.text("email");
                    if (!email) return email.failure();
                    // Read only after the e-mail has passed: when both are missing, the page hears
                    // about the e-mail alone.
                    auto password = args.text("password");
                    if (!password) return password.failure();
                    return session_answer(account::sign_in_with_password(*email, *password));
                  }});
  dispatcher.add({"auth_refresh", CommandKind::async_blocking, [](const Args& args) -> Result<Json> {
                    auto token = args.text("token");
                    if (!token) return token.failure();
                    return session_answer(account::refresh_session(*token));
                  }});
  // The row keeps a reference to the App itself, which outlives this function; the App must stay
  // alive until the blocking work has drained.
  App& app = assembly.app;
  dispatcher.add({"auth_google", CommandKind::async_blocking, [&app](const Args&) -> Result<Json> {
                    // Both callbacks run while the sign-in is in progress. The second reads the
                    // flag afresh at each call, so a quit that begins after the sign-in started is
                    // still seen.
                    auto options = account::google_product_options(
                        [&app](const std::string& address) { return app.shell.open_url(address); },
                        [&app] { return app.quitting.load(); });
                    options.product_name = app.context.identity.product_name;
                    return session_answer(account::sign_in_with_google(options));
                  }});
}

}  // namespace hub::app
