// The install queue: the one persistent list of plugin operations (`InstallQueue`), its file
// install-queue.json, the five page commands on it, the worker's claim and finish, the progress hook of
// the running job and the events `install-queue` and `progress`.
// Threads: the commands run on the command thread; claim, finish and progress on the install worker;
// has_active_jobs and queue_snapshot anywhere. One mutex guards the live Snapshot; every change, its
// save and its roll-back happen under one hold of it, and nothing else is locked while it is held.
// Lock order: the operations lock, then Credentials, then the queue mutex (enqueue, retry).
// It must never emit an event while holding the queue mutex, and a refused command changes, saves and
// emits nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/interlocks.h"
#include "core/store.h"
#include "engine/credentials.h"
#include "engine/queue_records.h"
#include "platform/base/result.h"

namespace hub::engine {

// Finished jobs kept after an enqueue.
inline constexpr std::size_t history_limit = 100;

inline constexpr std::string_view install_queue_event = "install-queue";
inline constexpr std::string_view progress_event = "progress";

inline constexpr std::string_view phase_queued = "Queued";
inline constexpr std::string_view phase_starting = "Starting";
inline constexpr std::string_view phase_failed = "Failed";
inline constexpr std::string_view phase_installed = "Installed";
inline constexpr std::string_view phase_removed = "Removed";
inline constexpr std::string_view phase_cancelled = "Cancelled";
inline constexpr std::string_view phase_interrupted = "Interrupted";

inline constexpr std::string_view interrupted_detail =
    "The Hub closed before this operation finished. Check your plugin folders, then retry.";
inline constexpr std::string_view cancelled_detail = "Stopped before installation started.";

inline constexpr std::string_view history_unavailable_prefix = "Install history unavailable: ";
inline constexpr std::string_view history_unreadable_notice =
    "Previous install history could not be read. Your installed plugins were not changed.";
inline constexpr std::string_view save_history_prefix = "Could not save install history: ";

inline constexpr std::string_view hub_update_running_sentence = "Wait for the Hub update to finish.";
inline constexpr std::string_view beta_sign_in_sentence = "Sign in to install beta releases.";
inline constexpr std::string_view invalid_beta_release_sentence = "Invalid beta release identifier";
inline constexpr std::string_view no_plugins_selected_sentence = "No plugins selected";
inline constexpr std::string_view invalid_plugin_identifier_sentence = "Invalid plugin identifier";
inline constexpr std::string_view already_queued_suffix = " is already queued";
inline constexpr std::string_view unsupported_format_sentence = "Select a supported plugin format";
inline constexpr std::string_view audio_units_sentence = "Audio Units are only supported on macOS";
inline constexpr std::string_view folder_changed_sentence =
    "The install folder has changed. Start a new install from the library to use the new location.";
inline constexpr std::string_view beta_retry_sign_in_sentence = "Sign in to retry beta installations.";
inline constexpr std::string_view queue_busy_sentence = "Wait for the current queue to finish";

// The shared queue. Made by load_history at setup and shared (std::shared_ptr) by the command table
// and the worker; it lives until the process ends. Reach its state only through the functions below.
class InstallQueue {
 public:
  InstallQueue(std::filesystem::path path, Snapshot state);
  InstallQueue(const InstallQueue&) = delete;
  InstallQueue& operator=(const InstallQueue&) = delete;

  // install-queue.json; fixed at creation and read without the lock.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct QueueAccess;

  const std::filesystem::path path_;
  std::mutex mutex_;
  Snapshot state_;
  std::condition_variable_any wake_;
};

// What the queue commands work with, passed explicitly by the command table.
struct QueueContext {
  AppData app;
  InstallQueue& queue;
  Credentials& credentials;
  OperationsLock& operations_lock;
  Desktop& desktop;
  EventSink events;
};

// install-queue.json in the application-data folder, or none when that folder is unresolved.
std::optional<std::filesystem::path> install_queue_path(const AppData& app);

// Reads the history (or its `previous` copy) into a new queue. Never fails: a missing history gives an
// empty queue without notice, an unreadable one an empty queue with "Install history unavailable: "
// and the system's text, an invalid one an empty queue with history_unreadable_notice. Jobs left queued
// or running become failed with phase "Interrupted" and interrupted_detail (revision + 1 once). Writes
// nothing.
std::shared_ptr<InstallQueue> load_history(const std::filesystem::path& path);

// A copy of the live state.
Snapshot queue_snapshot(InstallQueue& queue);

// True while any job is queued or running.
bool has_active_jobs(InstallQueue& queue);

// Writes the snapshot as compact JSON through the atomic save. Errors: "Could not save install
// history: " and the store's text, or the JSON writer's text alone.
Result<void> save_history(const std::filesystem::path& path, const Snapshot& snapshot);

// Emits `install-queue` with a fresh snapshot. Emission errors are ignored. Never with the lock held.
void emit_queue(InstallQueue& queue, const EventSink& events);

// The progress hook of the running job (worker thread): emits `progress`, sets the phase and pct of
// the running job of this slug (revision + 1 when found; nothing saved), then emits `install-queue`.
void report_progress(InstallQueue& queue, const EventSink& events, std::string_view slug,
                     std::string_view phase, std::uint8_t pct);

// Worker only. Waits until a job can be claimed (none running, one queued) and claims the first queued
// job: running, phase "Starting", revision + 1, saved. When that save fails the job is failed at once
// with the save's text and returned failed. None when `stop` was requested while waiting.
std::optional<Job> claim_next_job(InstallQueue& queue, std::stop_token stop);

// Worker only. Records the outcome of job `id`: a success text (succeeded, pct 100, "Installed" or
// "Removed") or an error (failed, "Failed", pct kept). Revision + 1 also when the id is unknown; a
// failed save becomes the notice. Wakes all waiters. Never throws for a failed save.
void finish_job(InstallQueue& queue, std::string_view id, const Result<std::string>& outcome);

// The page commands. Each that changes the queue saves, then emits `install-queue` after releasing the
// queue mutex; a refusal is one of the sentences above (or of the locations, the store or the locks).
Snapshot get_install_queue(const QueueContext& context);
Result<Snapshot> enqueue_install_jobs(const QueueContext& context, const std::vector<Request>& requests,
                                      const std::optional<std::string>& token);
Result<Snapshot> retry_failed_installs(const QueueContext& context, const std::optional<std::string>& token);
// Throws std::logic_error when Credentials is poisoned after the queue change was saved: a fatal
// internal error (the event is still emitted first).
Result<Snapshot> cancel_pending_installs(const QueueContext& context);
Result<Snapshot> clear_install_history(const QueueContext& context);

// Slug characters: non-empty, only A-Z, 0-9, "_" and "-". Checked before any path is built from one.
bool is_valid_slug(std::string_view slug);

// A beta release identifier: 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_beta_release_identifier(std::string_view text);

}  // namespace hub::engine
