/*
 * Registers handlers on the demo site's HTTPS server for two JSON documents and a partner summary.
 * A document request first passes the shared DocumentHold, then takes its bytes from the folder or
 * from text built at registration, and leaves with the configured delay set on the reply. The
 * partner request skips the hold and picks its answer by the user behind the bearer token.
 * DocumentHold keeps two flags under one mutex, and once shut it cannot be held again.
 */
#include "site_documents.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace hub::demo {
namespace {

using Json = nlohmann::ordered_json;

test::Reply json_reply(const Json& body, int status = 200) {
  test::Reply reply = test::Reply::with_body(body.dump(2) + "\n", status);
  // Not a JSON type: the server library would compress those by itself.
  reply.content_type = "application/octet-stream";
  return reply;
}

Json built_in_messages(const std::string& origin) {
  return Json{
      {"messages", Json::array({Json{{"id", "demo-welcome"},
                                     {"type", "promo"},
                                     {"title", "Welcome to the Ostrevan Hub"},
                                     {"body", "Install, update and repair your plugins from one place."},
                                     {"action", {{"label", "Visit the site"}, {"url", origin + "/"}}}}})}};
}

Json built_in_known_issues() {
  return Json{{"schema", 1},
              {"updated", "2026-12-01"},
              {"issues",
               Json::array({Json{{"id", "talviron-wine-redraw"},
                                 {"slug", "TALVIRON"},
                                 {"name", "Talviron"},
                                 {"status", "Reported issue"},
                                 {"title", "Slow editor redraw"},
                                 {"detail",
                                  "The editor window may redraw slowly under Wine with some window managers. "
                                  "Audio is not affected."},
                                 {"platforms", Json::array({"Linux / Wine"})}}})}};
}

// Tells a missing file from an empty one: nullopt when it cannot be opened, an empty string when
// it holds no bytes, so an empty file is still served with the default status instead of 404.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

void DocumentHold::hold() {
  std::lock_guard lock(mutex_);
  // After shut() this leaves the flag false, so a late hold() cannot block the server threads
  // again.
  held_ = !shut_;
}

void DocumentHold::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Every waiter has to wake, as several requests can be blocked at once; notifying after the
  // unlock lets them take the mutex straight away.
  changed_.notify_all();
}

void DocumentHold::shut() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    shut_ = true;
  }
  changed_.notify_all();
}

void DocumentHold::pass() {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so an open hold returns at
  // once and a spurious wake-up goes back to waiting.
  changed_.wait(lock, [this] { return !held_; });
}

void serve_site_documents(test::HttpsServer& site, const test::AccountService& accounts,
                          const std::string& origin, const std::optional<std::filesystem::path>& folder,
                          std::chrono::milliseconds delay, std::shared_ptr<DocumentHold> hold,
                          const std::string& partner_email) {
  // The outer lambda may capture by reference because it is used only within this function. The
  // handler it registers can run after the function has returned, so it owns copies of its values
  // and shares ownership of the hold, which must not be null.
  const auto serve_document = [&](const std::string& path, const std::string& name, const Json& built_in) {
    site.serve(
        path, [folder, name, built_in = built_in.dump(2) + "\n", delay, hold](const test::ReceivedRequest&) {
          hold->pass();
          // Read after the wait, so a file edited while the request was held is served in its new
          // form. With a folder set, the built-in text is no fallback.
          std::optional<std::string> bytes = folder ? read_file(*folder / name) : std::optional(built_in);
          test::Reply reply = bytes ? test::Reply::with_body(std::move(*bytes))
                                    : test::Reply::with_body("no such file\n", 404);
          reply.content_type = "application/octet-stream";
          reply.delay = delay;
          return reply;
        });
  };
  serve_document("/hub/messages.json", "messages.json", built_in_messages(origin));
  serve_document("/hub/known-issues.json", "known-issues.json", built_in_known_issues());

  site.serve("/api/partner", [&accounts, partner_email](const test::ReceivedRequest& request) {
    const std::string authorization = request.header("authorization");
    const std::string prefix = "Bearer ";
    // rfind from position 0 matches only at the start: "Bearer abc" yields the token "abc", while
    // "bearer abc" or a bare "abc" gives no user and ends in the 401 below.
    const auto user = authorization.rfind(prefix, 0) == 0
                          ? accounts.user_of(authorization.substr(prefix.size()))
                          : std::nullopt;
    if (!user) return json_reply(Json{{"error", "invalid token"}}, 401);
    // Tested first, so if partner_email equals review_user_email that user is answered as a
    // partner.
    if (*user == partner_email) {
      return json_reply(Json{{"partner", true},
                             {"pending", false},
                             {"accepted", true},
                             {"refSlug", "demo-studio"},
                             {"codes", Json::array({"DEMOSTUDIO", "OSTREVAN10"})},
                             {"pendingCents", 2400},
                             {"approvedCents", 6800},
                             {"paidCents", 18200}});
    }
    if (*user == review_user_email) {
      return json_reply(Json{{"partner", false}, {"pending", true}, {"accepted", false}});
    }
    return json_reply(Json{{"partner", false}, {"pending", false}, {"accepted", false}});
  });
}

}  // namespace hub::demo
