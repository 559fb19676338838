// The beta archive download: fetches the archive that a checked plan describes from the hosted
// project's storage, piece by piece, and proves every piece and the whole against the plan's sizes and
// SHA-256 digests before the job runner unpacks anything. The archive is assembled in memory only.
// Blocking; the install worker thread only; no state, no lock; no progress is reported.
// It must never: follow a redirect, send a header of the Hub's own (the storage addresses carry their
// own authorization), keep more than a piece's size plus one byte of any answer, or hand back bytes
// that failed a check.
#pragma once

#include <string>
#include <string_view>

#include "account/beta_api.h"
#include "engine/job_runner.h"
#include "platform/base/result.h"

namespace hub::account {

inline constexpr std::string_view private_download_failed_sentence =
    "Private download failed. Retry the plugin.";
inline constexpr std::string_view private_download_interrupted_sentence =
    "Private download interrupted. Retry the plugin.";
inline constexpr std::string_view beta_part_integrity_sentence =
    "Beta archive part failed integrity verification. Your installed copy was not changed.";
inline constexpr std::string_view beta_archive_integrity_sentence =
    "Beta archive integrity check failed. Your installed copy was not changed.";

// The whole archive of `plan`, its pieces fetched in order (the parts, or the single address).
Result<std::string> download_beta_archive(const engine::Download& plan, const BetaOptions& options = {});

}  // namespace hub::account
