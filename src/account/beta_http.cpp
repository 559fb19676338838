#include "account/beta_http.h"

#include <memory>
#include <utility>

namespace hub::account {

namespace {

template <class Fetch>
BetaExchange without_redirects(net::Options options, const Fetch& fetch) {
  options.max_redirects = 0;
  auto status = std::make_shared<std::optional<int>>();
  options.on_headers = [status](const net::ResponseHead& head) -> Result<void> {
    *status = head.status;
    if (is_redirect_status(head.status)) return fail("a redirect is not followed");
    return ok();
  };
  auto result = fetch(options);
  return BetaExchange{std::move(result), *status};
}

}  // namespace

BetaExchange fetch_without_redirects(const net::Request& request, net::Options options) {
  return without_redirects(std::move(options),
                           [&request](const net::Options& policy) { return net::fetch(request, policy); });
}

BetaExchange fetch_without_redirects(net::Client& client, const net::Request& request, net::Options options) {
  return without_redirects(std::move(options), [&client, &request](const net::Options& policy) {
    return client.fetch(request, policy);
  });
}

}  // namespace hub::account
