/*
 * Runs one exchange that stops at a redirect and returns the status beside the result, even when
 * the fetch fails.
 */
#include "account/beta_http.h"

#include <memory>
#include <utility>

namespace hub::account {

BetaExchange fetch_without_redirects(net::Client& client, const net::Request& request, net::Options options) {
  options.max_redirects = 0;
  // Shared with the callback, whose copy in `options` keeps the value alive.
  auto status = std::make_shared<std::optional<int>>();
  options.on_headers = [status](const net::ResponseHead& head) -> Result<void> {
    *status = head.status;
    // The status is stored before the refusal, so a 302 still reaches the caller.
    if (is_redirect_status(head.status)) return fail("a redirect is not followed");
    return ok();
  };
  auto result = client.fetch(request, options);
  return BetaExchange{std::move(result), *status};
}

BetaExchange fetch_without_redirects(const net::Request& request, net::Options options) {
  net::Client client;
  return fetch_without_redirects(client, request, std::move(options));
}

}  // namespace hub::account
