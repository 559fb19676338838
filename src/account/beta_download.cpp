#include "account/beta_download.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include "account/beta_http.h"
#include "platform/crypto/filling_digest.h"
#include "platform/crypto/sha256.h"
#include "platform/os/memory.h"

namespace hub::account {
namespace {

bool same_digest(std::string_view computed, std::string_view expected) {
  return expected.size() == computed.size() &&
         std::equal(computed.begin(), computed.end(), expected.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

Result<std::string> download_beta_archive(const engine::Download& plan, const BetaOptions& options) {
  std::vector<engine::BetaPart> pieces = plan.parts;
  if (pieces.empty())
    pieces.push_back({.url = plan.url, .sha256 = plan.sha256, .size_bytes = plan.size_bytes});

  // The pieces' bytes go straight into the archive's buffer as they arrive: no piece is held twice.
  // It is reserved once, for every piece at its expected size and the one byte by which the last may
  // run over (an earlier piece that runs over fails before the next one starts), so it never moves.
  // A checked plan's pieces add up to its size, at most 160 MiB.
  std::uint64_t room = 1;
  for (const auto& piece : pieces) room = saturating_add(room, piece.size_bytes);
  std::string archive;
  archive.reserve(static_cast<std::size_t>(room));
  os::prefer_huge_pages(archive.data(), archive.capacity());
  // The whole archive is hashed on a thread of its own while the pieces arrive, so that the download
  // thread hashes each byte once (for its piece) instead of twice.
  crypto::FillingDigest whole(archive.data());
  // One client for the whole archive: the parts travel on one connection to the storage.
  net::Client client;
  for (const auto& piece : pieces) {
    crypto::Sha256 hasher;
    const std::size_t start = archive.size();
    net::Request request;
    request.method = net::Method::get;
    request.url = piece.url;
    net::Options policy;
    policy.total_timeout = options.archive_timeout;
    policy.connect_timeout = options.archive_timeout;
    policy.decode_content = false;
    policy.keep_body = false;
    policy.max_body_bytes = saturating_add(piece.size_bytes, 1);
    if (options.extra_ca_file) policy.extra_ca_file = *options.extra_ca_file;
    policy.on_body_piece = [&](std::string_view bytes) {
      archive.append(bytes);
      hasher.update(bytes);
      whole.publish(archive.size());
    };

    auto [response, status] = fetch_without_redirects(client, request, policy);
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
    if (archive.size() - start != piece.size_bytes || !same_digest(hasher.finish_hex(), piece.sha256))
      return fail(std::string(beta_part_integrity_sentence));
  }
  if (archive.size() != plan.size_bytes || !same_digest(whole.finish(), plan.sha256))
    return fail(std::string(beta_archive_integrity_sentence));
  return archive;
}

}  // namespace hub::account
