// The signed beta download plan: for a queued beta job the install worker asks the beta API for the
// plan of exactly that release and accepts it only with a valid Ed25519 signature of the maker's beta
// service and fields that agree with the job and with fixed limits. A plan is fetched anew for every
// start of a job and never kept.
// Blocking (one HTTPS exchange); the install worker thread only; no state, no lock.
// It must never: download anything, accept an archive address outside the release's own storage
// folder, or let a plan through whose signature, time window, release, build or digest disagree.
//
// The service's duty: only `identity_fingerprint` could bind a plan to its user, and the Hub checks it
// for form only (the token is opaque here). A plan copied from another account's answer is accepted
// inside its window (up to 330 seconds: 30 in the past to 300 ahead); binding plans to users and
// keeping that window short is the beta service's job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account/beta_api.h"
#include "engine/job_runner.h"
#include "engine/queue_records.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::account {

inline constexpr std::string_view missing_beta_release_sentence = "Missing beta release";
inline constexpr std::string_view invalid_beta_release_sentence = "Invalid beta release";
inline constexpr std::string_view missing_signed_metadata_sentence = "Missing signed beta metadata";
inline constexpr std::string_view missing_signature_sentence = "Missing beta metadata signature";
inline constexpr std::string_view invalid_verification_key_sentence = "Invalid beta verification key";
inline constexpr std::string_view invalid_signature_sentence = "Invalid beta signature";
inline constexpr std::string_view signature_failed_sentence =
    "Beta release signature verification failed. Your installed copy was not changed.";
inline constexpr std::string_view invalid_payload_sentence = "Invalid beta metadata payload";
inline constexpr std::string_view incomplete_plan_sentence = "Incomplete beta download information";
inline constexpr std::string_view check_clock_sentence = "Check your system clock";
inline constexpr std::string_view plan_expired_sentence =
    "Beta download information expired or is invalid. Refresh and retry.";
inline constexpr std::string_view beta_version_changed_sentence =
    "Beta version changed. Refresh the library and start a new install.";
inline constexpr std::string_view invalid_integrity_sentence = "Invalid beta integrity information";
inline constexpr std::string_view missing_formats_sentence =
    "The beta archive does not include every selected format.";
inline constexpr std::string_view beta_build_changed_sentence =
    "Beta build changed. Refresh the library and start a new install.";
inline constexpr std::string_view invalid_revision_sentence = "Invalid beta revision";
inline constexpr std::string_view unexpected_origin_sentence = "Unexpected beta download origin";
inline constexpr std::string_view too_many_parts_sentence = "Too many beta archive parts";
inline constexpr std::string_view invalid_part_sentence = "Invalid beta archive part";
inline constexpr std::string_view invalid_archive_size_sentence = "Invalid beta archive size";
inline constexpr std::string_view incomplete_manifest_sentence = "Incomplete beta archive manifest";

inline constexpr std::string_view beta_record_kind = "ostv-beta-artifact-v1";
inline constexpr std::string_view beta_platform = "win";
inline constexpr std::uint64_t max_beta_archive_bytes = 0xA000000;  // 160 MiB
inline constexpr std::uint64_t max_beta_part_bytes = 0x2800000;     // 40 MiB
inline constexpr std::uint32_t max_beta_revision = 1'000'000;
inline constexpr std::size_t max_beta_parts = 8;

// The plan's query: "?slug={slug}&release={release}&platform=win".
std::string beta_plan_query(const engine::Request& job);

// The signed document's payload once its signature holds (the checks from the document's members to
// the decoded payload bytes): `answer` is the beta API's answer, `key_text` the verification key.
Result<std::string> verified_beta_payload(const json::Value& answer, std::string_view key_text);

// The checks behind the signature: the decoded payload read as a plan record and held against the job,
// the clock (`now`, seconds since 1970, negative before) and the storage folder of `account_url`.
Result<engine::Download> check_beta_plan(std::string_view payload, const engine::Request& job,
                                         std::int64_t now, std::string_view account_url);

// The whole road: the job's release checks, the plan query through beta_api_get with `access_token`,
// the signature, the record checks. Answers the Download that the job runner installs from.
Result<engine::Download> prepare_beta_download(const engine::Request& job, const std::string& access_token,
                                               const BetaOptions& options = {});

}  // namespace hub::account
