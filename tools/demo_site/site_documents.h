// The demo site's documents for the Hub's page: the announcements (/hub/messages.json), the known
// issues (/hub/known-issues.json) and the partner summary (/api/partner) of the stand-in account
// service's signed-in users. Demo code; every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/account_service.h"
#include "support/https_server.h"

namespace hub::demo {

// The second user of the stand-in: a partner application awaiting review.
inline constexpr std::string_view review_user_email = "review@ostrevan.test";
inline constexpr std::string_view review_user_password = "review-password";

// The two documents' answers held back on command, so that a test sees the Hub and its page while
// both requests are still outstanding, however long it takes to look.
class DocumentHold {
 public:
  // From now on a document request waits before it is answered.
  void hold();
  // The waiting requests and every later one are answered.
  void release();
  // As release(), for good: the site is stopping, and its server threads must not be kept waiting.
  void shut();
  // Waits while the documents are held.
  void pass();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool shut_ = false;
};

// Serves the two documents (the built-in ones, or `folder`'s messages.json and known-issues.json as
// raw bytes, read at each request, 404 when absent), each after `delay` and once `hold` lets it pass,
// and /api/partner from the tokens that `accounts` issued: `partner_email` is a partner,
// review_user_email awaits review, any other user has no application, any other token is refused
// with 401.
void serve_site_documents(test::HttpsServer& site, const test::AccountService& accounts,
                          const std::string& origin, const std::optional<std::filesystem::path>& folder,
                          std::chrono::milliseconds delay, std::shared_ptr<DocumentHold> hold,
                          const std::string& partner_email);

}  // namespace hub::demo
