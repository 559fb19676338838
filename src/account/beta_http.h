// The one exchange shape of every beta request: no redirect is followed, and the head of a redirect
// that libcurl hands over (one without a Location) is refused before any body byte is stored. The
// status of the final head is kept, so a caller can tell a broken body from no answer at all.
// Any thread; blocking.
#pragma once

#include <optional>

#include "platform/net/http_client.h"

namespace hub::account {

struct BetaExchange {
  net::FetchResult result;
  std::optional<int> status;  // of the accepted head; none when no head was accepted
};

// Performs `request` with `options`, whose redirect limit is set to 0 and whose head callback is
// replaced. A 3xx head fails the request (Failure::refused_by_caller) with its status kept.
BetaExchange fetch_without_redirects(const net::Request& request, net::Options options);
// The same on `client`'s connection (the parts of one archive).
BetaExchange fetch_without_redirects(net::Client& client, const net::Request& request, net::Options options);

// Whether a status is a redirect.
inline bool is_redirect_status(int status) { return status >= 300 && status < 400; }

}  // namespace hub::account
