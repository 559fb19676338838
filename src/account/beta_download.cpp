#include "account/beta_download.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "account/beta_http.h"
#include "platform/crypto/sha256.h"

namespace hub::account {
namespace {

bool same_digest(std::string_view computed, std::string_view expected) {
  return expected.size() == computed.size() &&
         std::equal(computed.begin(), computed.end(), expected.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

Result<std::string> download_beta_archive(const engine::Download& plan, const BetaOptions& options) {
  std::vector<engine::BetaPart> pieces = plan.parts;
  if (pieces.empty())
    pieces.push_back({.url = plan.url, .sha256 = plan.sha256, .size_bytes = plan.size_bytes});

  std::string archive;
  archive.reserve(plan.size_bytes);
  // The whole archive is hashed as its bytes arrive: a piece that fails ends the download anyway, so
  // the running digest is of exactly the verified pieces when the last one passes.
  crypto::Sha256 whole;
  for (const auto& piece : pieces) {
    crypto::Sha256 hasher;
    net::Request request;
    request.method = net::Method::get;
    request.url = piece.url;
    net::Options policy;
    policy.total_timeout = options.archive_timeout;
    policy.connect_timeout = options.archive_timeout;
    policy.decode_content = false;
    policy.max_body_bytes = piece.size_bytes < std::numeric_limits<std::uint64_t>::max()
                                ? piece.size_bytes + 1
                                : piece.size_bytes;
    if (options.extra_ca_file) policy.extra_ca_file = *options.extra_ca_file;
    policy.on_body_piece = [&](std::string_view bytes) {
      hasher.update(bytes);
      whole.update(bytes);
    };

    auto [response, status] = fetch_without_redirects(request, policy);
    if (!response) {
      // The cap: a longer body is a wrong piece, whether its Content-Length said so or it ran over.
      if (response.kind() == net::Failure::too_large && status && *status < 300)
        return fail(std::string(beta_part_integrity_sentence));
      const bool broken_after_head = status && *status < 300 && response.kind() != net::Failure::timed_out &&
                                     response.kind() != net::Failure::stalled;
      return fail(std::string(broken_after_head ? private_download_interrupted_sentence
                                                : private_download_failed_sentence));
    }
    if (response->status >= 300) return fail(std::string(private_download_failed_sentence));
    const std::string& body = response->body;
    if (body.size() != piece.size_bytes || !same_digest(hasher.finish_hex(), piece.sha256))
      return fail(std::string(beta_part_integrity_sentence));
    archive.append(body);
  }
  if (archive.size() != plan.size_bytes || !same_digest(whole.finish_hex(), plan.sha256))
    return fail(std::string(beta_archive_integrity_sentence));
  return archive;
}

}  // namespace hub::account
