// The Hub's half of the elevated installer: it builds the plan of a protected operation, starts and
// authenticates one helper session (listen on a Unix socket in a folder only the Hub's user may enter,
// launch the helper through os/elevation.h with the nonce on its standard input, take only the
// connection the kernel names as the helper's, wait for its "hello", send the Begin of every approved
// scope, wait for "ready"), runs the exchange of each
// operation with its commit check, and keeps the install worker's batch, so that one approval covers
// every protected job that was queued together. Plugin cleanup's two one-shot operations open a session
// of their own.
// Threads: QueueBatch belongs to the install worker thread (nothing else touches it, so it has no lock);
// remove_system_copy and restore_system_copy run on the blocking thread of their cleanup command. Every
// call blocks its thread until it ends.
// It must never run anything elevated itself, never accept a record without the session nonce, never
// send two records in a row, and never terminate a helper process.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "elevated/framing.h"
#include "elevated/protocol.h"
#include "engine/bundle_verify.h"
#include "engine/job_runner.h"
#include "engine/placement.h"
#include "engine/queue_records.h"
#include "platform/base/result.h"
#include "platform/os/elevation.h"

namespace hub::elevated {

inline constexpr std::string_view approval_cancelled_sentence =
    "Windows approval was cancelled. Your installed copy was not changed.";
inline constexpr std::string_view approval_request_failed_prefix =
    "Could not request Windows installation approval: ";
inline constexpr std::string_view installer_not_started_sentence = "Windows did not start the installer";
inline constexpr std::string_view exited_before_connecting_sentence =
    "Windows installer exited before connecting. Your installed copy was not changed.";
inline constexpr std::string_view hello_timed_out_sentence =
    "Timed out waiting for Windows installer. Retry the batch.";
inline constexpr std::string_view batch_not_confirmed_sentence =
    "Windows installer did not confirm this batch";
inline constexpr std::string_view not_confirmed_prefix = "Windows installation could not be confirmed: ";
inline constexpr std::string_view not_confirmed_suffix = ". Review the plugin folder before retrying.";
inline constexpr std::string_view invalid_response_sentence = "Invalid Windows installer response";
inline constexpr std::string_view repeated_commit_sentence = "Repeated Windows commit request";
inline constexpr std::string_view no_commit_sentence = "Windows installer did not commit the install record";
inline constexpr std::string_view operation_rejected_sentence = "Installer rejected this operation";
inline constexpr std::string_view unexpected_response_sentence = "Unexpected installer response";
inline constexpr std::string_view record_not_saved_prefix = "Could not save the install record: ";
inline constexpr std::string_view copy_changed_sentence =
    "The backup or retained copy changed. Original installation restored.";
inline constexpr std::string_view restored_mismatch_sentence = "Restored files did not match the backup.";
inline constexpr std::string_view historical_filename_sentence =
    "This historical protected filename needs manual review. No files were changed.";
inline constexpr std::string_view no_vst3_folder_sentence = "Cannot locate Windows VST3 folder";
inline constexpr std::string_view unexpected_destination_sentence = "Unexpected system destination";
inline constexpr std::string_view no_active_batch_sentence =
    "Windows installation requires an active queue batch";
inline constexpr std::string_view operation_changed_sentence =
    "Plugin operation changed after this batch began. Refresh and retry.";
inline constexpr std::string_view batch_stopped_suffix =
    " Remaining protected operations in this batch were stopped; retry after reviewing the error.";

// The steps of a session that BatchClientConfig::on_step hears of, each once it has happened.
namespace session_steps {
inline constexpr std::string_view planned = "planned";           // the plan passed the Hub's checks
inline constexpr std::string_view launched = "launched";         // the helper was started
inline constexpr std::string_view hello = "hello";               // its hello was read
inline constexpr std::string_view ready = "ready";               // its ready was read: the session is open
inline constexpr std::string_view sent = "operation sent";       // an Operation was sent
inline constexpr std::string_view asked = "commit asked";        // the helper asked for the commit
inline constexpr std::string_view answered = "commit answered";  // the Hub's check ran and was answered
inline constexpr std::string_view done = "done";                 // the helper's "done" was read
}  // namespace session_steps

// The name of the session's socket in its folder.
inline constexpr std::string_view helper_socket_name = "helper.sock";

// The most accepted connections whose first line is awaited at once while the helper's hello is. A new
// one beyond them closes the oldest, which has had the most of its time: connections that a local
// program keeps open and silent can then never shut the helper out, since each new connection is heard
// as soon as it is accepted and the helper sends its hello right after it has connected. (Refusing
// newcomers instead would refuse the helper itself while such a program holds every place.) Each holds
// at most one line.
inline constexpr std::size_t max_pending_hellos = 16;

// The waits of a session start and the protocol's time-outs. The product uses the defaults; tests
// shorten them.
struct BatchClientConfig {
  ProtocolTimeouts timeouts{};
  // Launch to a valid "hello", the reading of every first line included; exactly this is in time.
  std::chrono::milliseconds hello_wait{60'000};
  // The longest wait between two looks at the helper process while its hello is awaited; connections
  // and their bytes are taken as they come.
  std::chrono::milliseconds accept_poll{100};
  // Hears of each session step as it happens, on the thread that runs the session (benchmarks time the
  // phases of a protected install with it). None in the product.
  std::function<void(std::string_view step)> on_step;
};

// One open helper session: the nonce, the connected stream and the helper process. Closed exactly once
// (close() or destruction): the stream is shut down and closed and the process handed to the reaper;
// the helper is neither waited for nor terminated.
class HelperSession {
 public:
  HelperSession(std::string nonce, Socket stream, os::HelperProcess process)
      : nonce_(std::move(nonce)), stream_(std::move(stream)), process_(std::move(process)) {}
  HelperSession(HelperSession&&) noexcept = default;
  HelperSession& operator=(HelperSession&&) noexcept = default;
  ~HelperSession() { close(); }

  const std::string& nonce() const { return nonce_; }
  int fd() const { return stream_.fd(); }
  bool is_open() const { return stream_.is_open(); }
  os::HelperProcess& process() { return process_; }
  void close();

 private:
  std::string nonce_;
  Socket stream_;
  os::HelperProcess process_;
};

// The result of one operation exchange.
struct OperationOutcome {
  enum class Kind {
    done,    // performed and committed; `warnings` are the helper's
    failed,  // the helper reported an error, or restored after a rollback; the session stays usable
    fatal,   // the exchange broke down; the session must not be used again
  };
  Kind kind = Kind::done;
  engine::Warnings warnings;
  std::string sentence;
};

// What the Hub checks when the helper asks for the commit: nothing (answer "commit") or the reason to
// answer "rollback".
using CommitCheck = std::function<Result<void>()>;

// Starts one helper session for `scopes` (taken over): validate_batch_scopes, a listener on a Unix
// socket in a fresh folder of mode 0700 under os::runtime_dir() (removed when the session's start fails
// or the session is open), a fresh nonce, the launch for every folder the scopes change (elevated when
// the user cannot change one of them) with the socket's path on the command line and the nonce on the
// helper's standard input, then waits for a connection whose first line is the helper's "hello" with the
// nonce: a connection whose peer the kernel does not name as the helper (root and the started process
// through pkexec, the Hub's own user for a plain child) is closed at once, unread; every other one is
// accepted as it comes and the first lines of all are read at the same time, each within `timeouts.hub_hello`
// of its accept and none past the hello deadline, so strays never queue the helper behind them (a stray is
// closed when its line is wrong, too long or late, or its stream ends; beyond max_pending_hellos the oldest
// is closed); then it sends the Begin and requires "ready". Sentences: the validation's; socket and random
// errors as their text; approval_cancelled_sentence / approval_request_failed_prefix + text (a helper started
// through pkexec that ended with status 126 / 127 before its hello, or a spawn that failed);
// exited_before_connecting_sentence; hello_timed_out_sentence; batch_not_confirmed_sentence. Every
// failure releases what was acquired; none terminates the helper. When the start fails while the helper
// still runs (the hello time-out, a failed accept), the listener stays bound, closing every connection
// unread, until the helper has ended.
Result<HelperSession> start_helper_batch(std::vector<Scope> scopes, const BatchClientConfig& config = {});

// One operation exchange: sends the Operation, answers the helper's one commit request with the result
// of `check`, and reads its "done". See OperationOutcome for how each record is judged. `on_step` as in
// BatchClientConfig.
OperationOutcome run_helper_operation(HelperSession& session, Plan plan, const CommitCheck& check,
                                      const std::function<void(std::string_view)>& on_step = {});

// The three exchanges, which differ only in the commit check: the install's verifies the placements and
// saves installed.json (engine::perform_commit_work); the quarantine's fingerprints the backup copy, then
// the retained copy, against `expected`; the restore's fingerprints the restored destination.
OperationOutcome run_helper_install(HelperSession& session, Plan plan, const engine::CommitWork& work,
                                    const std::function<void(std::string_view)>& on_step = {});
OperationOutcome run_helper_quarantine(HelperSession& session, Plan plan, const std::filesystem::path& backup,
                                       const std::string& expected, const std::filesystem::path& retained);
OperationOutcome run_helper_restore(HelperSession& session, Plan plan,
                                    const std::filesystem::path& destination, const std::string& expected);

// What remove_system_copy and restore_system_copy refuse before any session: historical_filename_sentence
// for a path outside the system location or not named exactly as the product's bundle,
// no_vst3_folder_sentence, or check_system_folder's sentences for the machine-wide folder.
Result<void> check_system_copy(std::string_view slug, const std::filesystem::path& bundle);

// Plugin cleanup's removal of a copy in the machine-wide folder, in a session of its own (one approval):
// the helper removes `bundle` and, at its commit request, the backup copy and the retained copy must both
// fingerprint as `expected`. Returns the helper's warnings or a sentence (historical_filename_sentence for
// a path outside the system location or not named exactly as the product's bundle; no_vst3_folder_sentence;
// the batch client's sentences). On failure the bundle is in place.
Result<engine::Warnings> remove_system_copy(std::string_view slug, const std::filesystem::path& bundle,
                                            const std::filesystem::path& backup, const std::string& expected,
                                            const std::filesystem::path& retained,
                                            const BatchClientConfig& config = {});

// Plugin cleanup's restore of a staged copy to `destination` in the machine-wide folder, which must be
// absent; at the commit request the placed bundle must fingerprint as `expected`. Same refusals as
// remove_system_copy, plus those of check_no_links and bundle_manifest on the staged copy. On failure
// the destination is as before.
Result<engine::Warnings> restore_system_copy(std::string_view slug, const std::filesystem::path& staged,
                                             const std::filesystem::path& destination,
                                             const std::string& expected,
                                             const BatchClientConfig& config = {});

// The install worker's batch: the scopes and job ids of the jobs that were queued or running when it was
// formed, the session (opened at the first protected job) and the stop text (after a failed start or a
// fatal exchange). Install worker thread only.
class QueueBatch final : public engine::ElevatedBatch {
 public:
  explicit QueueBatch(AppData app, BatchClientConfig config = {}) : app_(std::move(app)), config_(config) {}

  // resolve_batch_install_paths: keeps the batch when it covers the claimed job, else closes it and
  // forms one from the snapshot's queued and running jobs. A job whose slug is not a product, or whose
  // bundle is not in the system location, gets no scope.
  void resolve(const engine::Job& claimed, const engine::Snapshot& snapshot) override;
  // find_batch_record: the stop text when the batch is stopped and has a scope for the job's slug.
  std::optional<std::string> stop_text(const engine::Job& job) override;
  // plan_system_install: "Unknown system-install product", unexpected_destination_sentence,
  // no_vst3_folder_sentence, check_system_folder (the helper's rules for the machine-wide folder's way),
  // check_no_links on the source, the manifest (taking the digests the extraction took of the
  // bundle, when it took them) and validate_install_plan, then require_active_batch. Nothing is launched
  // and no approval is asked before every one of these checks has passed.
  Result<engine::Warnings> plan_system_install(std::string_view slug,
                                               const std::optional<std::filesystem::path>& source,
                                               const std::filesystem::path& destination, bool migrate_legacy,
                                               const engine::CommitWork& work) override;
  // The queue fell idle: drops the batch and closes an open session.
  void close() override;

  // The scopes of the current batch (tests).
  std::vector<Scope> scopes() const;

 private:
  struct Batch {
    std::vector<Scope> scopes;
    std::set<std::string> job_ids;
    std::optional<HelperSession> session;
    std::optional<std::string> stop_text;
  };

  // The batch's scope check; the helper's start (once per batch, at the first protected operation);
  // the exchange. A failed start or a fatal exchange sets the stop text.
  Result<engine::Warnings> require_active_batch(Plan plan, const engine::CommitWork& work);

  AppData app_;
  BatchClientConfig config_;
  std::optional<Batch> batch_;
};

// The real batch of the install worker.
std::unique_ptr<engine::ElevatedBatch> make_queue_batch(AppData app, BatchClientConfig config = {});

}  // namespace hub::elevated
