// The job runner: carries out one install, update or repair job from start to end on the install worker
// thread. It settles the release (the catalog and the built-in pinned digests for a stable job, the
// verified plan for a beta job), downloads the archive into memory (one buffer, at most 160 MiB),
// verifies its size and SHA-256, inspects and extracts it into a download folder of its own, checks the
// bundle's layout and has it placed: in place through the placement transaction, whose commit verifies
// the installed executable and then records the version in installed.json, or through the elevated
// batch for the machine-wide folder.
// Threads: the install worker only; it holds no lock of its own (progress takes the queue's briefly).
// It must never keep the archive on disk, place anything before every check passed, or leave its
// download folder behind; it deletes only a download folder that it created itself.
//
// The two neighbours that are not part of this engine sit behind small interfaces: the elevated batch
// (ElevatedBatch, implemented by the elevated installer) and the beta road (BetaRoad, implemented by the
// accounts subsystem).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "engine/bundle_verify.h"
#include "engine/placement.h"
#include "engine/queue_records.h"
#include "platform/base/result.h"

namespace hub::engine {

// One piece of a beta archive.
struct BetaPart {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// A verified beta download plan, as the beta road hands it over.
struct Download {
  std::string version;  // the release version, recorded in installed.json under the slug
  std::string sha256;   // the whole archive's digest, recorded under "@beta-sha256:" + slug
  std::string url;      // a single-part archive's address
  std::uint64_t size_bytes = 0;
  std::vector<BetaPart> parts;
};

// The beta road of the accounts subsystem. Both run on the install worker thread and block.
class BetaRoad {
 public:
  virtual ~BetaRoad() = default;
  // The signed plan of the job's beta release, fetched with the job's access token and verified.
  virtual Result<Download> prepare_beta_download(const Request& job, const std::string& access_token) = 0;
  // The whole archive, verified per part and as a whole.
  virtual Result<std::string> download_beta_archive(const Download& plan) = 0;
};

// The worker's elevated batch for the machine-wide VST3 folder. Used only on the install worker thread.
class ElevatedBatch {
 public:
  virtual ~ElevatedBatch() = default;
  // Brings the batch up to date for the claimed job (forms a new one from `snapshot` when the current
  // batch does not cover it).
  virtual void resolve(const Job& claimed, const Snapshot& snapshot) = 0;
  // The batch's stop text for this job, when the job must fail without running; else none.
  virtual std::optional<std::string> stop_text(const Job& job) = 0;
  // One protected operation (an install with `source`, a removal without), whose commit step performs
  // `work`. Returns the warnings or the failure sentence.
  virtual Result<Warnings> plan_system_install(std::string_view slug,
                                               const std::optional<std::filesystem::path>& source,
                                               const std::filesystem::path& destination, bool migrate_legacy,
                                               const CommitWork& work) = 0;
  // The queue fell idle: end the batch and close any helper session.
  virtual void close() = 0;
};

// Time-outs and places of the runner. The product uses the defaults; tests shorten them.
struct RunnerConfig {
  std::chrono::milliseconds request_timeout{120'000};  // the whole stable download request
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> stall_timeout;  // none: only the request time-out
  // Where download folders are made; none: os::temp_dir().
  std::optional<std::filesystem::path> temp_folder;
  // The maker's site origin (catalog and download addresses); none: hub::site_origin().
  std::optional<std::string> origin;
  // An extra CA file that TLS trusts; none: hub::extra_ca_file().
  std::optional<std::filesystem::path> extra_ca_file;
  // The catalog request's whole time-out.
  std::chrono::milliseconds catalog_timeout{12'000};
};

// report_progress of the queue, bound by the worker.
using ProgressHook = std::function<void(std::string_view slug, std::string_view phase, std::uint8_t pct)>;

// What the runner needs from its surroundings.
struct RunnerContext {
  AppData app;
  ProgressHook progress;
  ElevatedBatch& batch;
  BetaRoad& beta;
  RunnerConfig config;
};

inline constexpr std::string_view select_format_sentence = "select at least one plugin format";
inline constexpr std::string_view not_in_catalog_sentence = "Plugin not in catalog (offline?)";
inline constexpr std::string_view missing_metadata_sentence =
    "This release is missing download verification metadata. Refresh the library or contact Ostrevan "
    "support. Your installed copy was not changed.";
inline constexpr std::string_view no_download_sentence = "No download for this platform";
inline constexpr std::string_view unexpected_origin_sentence = "Unexpected plugin download origin.";
inline constexpr std::string_view download_failed_sentence =
    "Download failed. Check your connection and retry.";
inline constexpr std::string_view download_too_large_sentence = "Plugin download exceeds the 160 MB limit";
inline constexpr std::string_view download_interrupted_prefix =
    "Download interrupted. Retry when your connection is stable: ";
inline constexpr std::string_view download_short_sentence = "The download is incomplete. Retry the plugin.";
inline constexpr std::string_view missing_executable_sentence =
    "Download is missing the VST3 executable. Your installed copy was not changed.";
inline constexpr std::string_view connecting_phase = "Connecting";
inline constexpr std::string_view extracting_phase = "Extracting";
inline constexpr std::string_view installing_phase = "Installing";
inline constexpr std::string_view finishing_phase = "Finishing";
inline constexpr std::string_view download_folder_prefix = "ostvhub_dl_";

// "Release version changed from {job} to {release}. Refresh the library and start a new install."
std::string release_changed_sentence(std::string_view job_version, std::string_view release_version);
// "download is missing {Name}.vst3"
std::string missing_bundle_sentence(std::string_view bundle_name);
// The "Downloading · {MB} MB" phase of `received` bytes, one decimal place.
std::string downloading_phase(std::uint64_t received);

// Runs one install, update or repair job (never an uninstall). Returns "Installed and verified:
// {paths}. Restart or rescan your DAW." (with the warnings appended) or the failure sentence of the
// first step that failed. `plan` is present exactly for a beta job. Blocking; network and disk work.
Result<std::string> run_install_job(const RunnerContext& context, std::string_view slug,
                                    const std::vector<std::string>& formats,
                                    const std::optional<std::string>& version,
                                    const std::optional<Download>& plan);

}  // namespace hub::engine
