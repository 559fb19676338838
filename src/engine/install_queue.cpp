/*
 * Keeps a list of plugin jobs in memory and on disk, and carries each job from queued through
 * running to succeeded or failed, or from queued to cancelled. Page commands make their checks,
 * change the list under the queue mutex and save it before anyone is told; a save that fails puts
 * the earlier list back. The worker's side waits for a queued job, marks it running and later
 * records its outcome, which stands even when its save fails. Events carry copies of the state and
 * go out once the mutex is free.
 */
#include "engine/install_queue.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/unique_id.h"
#include "engine/locations.h"
#include "platform/base/utf8.h"
#include "platform/os/io_error.h"

namespace hub::engine {

// The friend through which the functions of this file reach the queue's private state.
struct QueueAccess {
  // These accessors lock nothing themselves: take the mutex first and hold it for as long as the
  // returned state or condition variable is in use.
  static std::mutex& mutex(InstallQueue& queue) { return queue.mutex_; }
  static Snapshot& state(InstallQueue& queue) { return queue.state_; }
  static std::condition_variable_any& wake(InstallQueue& queue) { return queue.wake_; }
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// Only the sink's own exceptions are swallowed. The payload is built by the caller before the
// call, so a failure in to_json still reaches that caller.
void emit(const EventSink& events, std::string_view name, const json::Value& payload) {
  if (!events) return;
  try {
    events(name, payload);
  } catch (...) {
    // Emission failures are ignored: the page catches up with the next snapshot.
  }
}

// A job's detail may carry a path that is not valid UTF-8; stored as it is, it would make every later
// save of the history fail, so it is stored in its display form.

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Removes the oldest finished jobs until at most history_limit of them remain.
void trim_history(std::vector<Job>& jobs) {
  // With 103 finished and 2 active jobs and a limit of 100, excess is 3: the first three finished
  // jobs go and 102 jobs remain.
  std::size_t finished = static_cast<std::size_t>(
      std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return is_finished(job.status); }));
  if (finished <= history_limit) return;
  std::size_t excess = finished - history_limit;
  std::vector<Job> kept;
  kept.reserve(jobs.size() - excess);
  for (auto& job : jobs) {
    // New jobs are appended, so the front of the list is the oldest. An active job is kept
    // wherever it stands and does not use up the excess.
    if (excess > 0 && is_finished(job.status)) {
      --excess;
      continue;
    }
    kept.push_back(std::move(job));
  }
  jobs = std::move(kept);
}

// The jobs to retry: per slug only the newest job, and of those the failed ones, newest first.
std::vector<std::string> retry_set(const Snapshot& snapshot) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> ids;
  // For the list A failed, B failed, A succeeded (oldest first), the walk from the back notes A as
  // succeeded, takes B and skips the older A, so only B is retried.
  for (auto it = snapshot.jobs.rbegin(); it != snapshot.jobs.rend(); ++it) {
    // The slug is noted before the status is looked at; that is how a newer success or
    // cancellation hides an older failure of the same plugin.
    if (!seen.insert(it->request.slug).second) continue;
    if (it->status == Status::failed) ids.push_back(it->id);
  }
  return ids;
}

// The pointer leads into the snapshot's own vector: it is valid only while that snapshot lives and
// its job list is not changed.
const Job* find_job(const Snapshot& snapshot, std::string_view id) {
  for (const auto& job : snapshot.jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

// A job id that no job of the queue holds. A unique id never repeats within one process, but its
// counter starts again at 0 with every start, and its clock and process id can repeat too (a clock set
// before 1970, a sandbox where the Hub is always process 1): an id of the loaded history may come back.
std::string fresh_job_id(const Snapshot& state) {
  // Uniqueness matters because finish_job and the stored beta tokens find a job by id alone.
  std::string id = new_unique_id();
  while (find_job(state, id) != nullptr) id = new_unique_id();
  return id;
}

// A change under the held mutex: revision + 1 and save, or roll back to `before` and fail.
Result<void> commit_change(InstallQueue& queue, Snapshot& state, Snapshot before) {
  // `before` must be copied ahead of the caller's first change. It also holds the old revision, so
  // a roll-back undoes this increment too.
  state.revision += 1;
  auto saved = save_history(queue.path(), state);
  if (!saved) {
    state = std::move(before);
    return saved.failure();
  }
  return ok();
}

}  // namespace

InstallQueue::InstallQueue(std::filesystem::path path, Snapshot state)
    : path_(std::move(path)), state_(std::move(state)) {}

std::optional<std::filesystem::path> install_queue_path(const AppData& app) {
  if (!app.dir()) return std::nullopt;
  return *app.dir() / "install-queue.json";
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  // Lower-case letters are refused as well: "REVERB-2" passes, while "reverb" and "../X" fail at
  // their first character.
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_beta_release_identifier(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The groups are 8, 4, 4, 4 and 12 digits long; with four hyphens that makes the 36 characters
    // checked above, so every index is in range.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::shared_ptr<InstallQueue> load_history(const std::filesystem::path& path) {
  Snapshot state;
  auto bytes = read_with_previous(path);
  if (!bytes.ok()) {
    // A file that does not exist is the normal first start and earns no notice; other read errors
    // are shown to the user.
    if (!os::is_not_found(bytes.error)) {
      state.notice = std::string(history_unavailable_prefix) + os::io_error_text(bytes.error);
    }
  } else if (auto parsed = parse_snapshot(bytes.value); !parsed) {
    state.notice = std::string(history_unreadable_notice);
  } else {
    state = std::move(parsed.value());
    bool interrupted = false;
    for (auto& job : state.jobs) {
      // No job can still be at work in a process that has just started. A job left as running
      // would also block claim_next_job for good, and as failed it can be picked up by retry_set.
      if (!is_active(job.status)) continue;
      job.status = Status::failed;
      job.phase = std::string(phase_interrupted);
      job.detail = std::string(interrupted_detail);
      interrupted = true;
    }
    if (interrupted) state.revision += 1;
  }
  return std::make_shared<InstallQueue>(path, std::move(state));
}

Snapshot queue_snapshot(InstallQueue& queue) {
  Lock lock(QueueAccess::mutex(queue));
  // The copy is complete before the lock's destructor runs, so the caller can read it without the
  // mutex.
  return QueueAccess::state(queue);
}

bool has_active_jobs(InstallQueue& queue) {
  Lock lock(QueueAccess::mutex(queue));
  const auto& jobs = QueueAccess::state(queue).jobs;
  return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return is_active(job.status); });
}

// Takes no lock: the callers here pass the live state and hold the queue mutex throughout the
// write, which keeps saves in the order of the changes.
Result<void> save_history(const std::filesystem::path& path, const Snapshot& snapshot) {
  auto text = write_json(snapshot);
  if (!text) return text.failure();
  auto saved = save_atomically(path, *text);
  if (!saved) return fail(std::string(save_history_prefix) + saved.error());
  return ok();
}

void emit_queue(InstallQueue& queue, const EventSink& events) {
  // Without a sink, the copy of the whole state and its conversion to JSON are spared.
  if (!events) return;
  emit(events, install_queue_event, to_json(queue_snapshot(queue)));
}

void report_progress(InstallQueue& queue, const EventSink& events, std::string_view slug,
                     std::string_view phase, std::uint8_t pct) {
  // Sent before the list is searched, so this event goes out even when no running job has the
  // slug.
  emit(events, progress_event, to_json(Progress{std::string(slug), std::string(phase), pct}));
  {
    Lock lock(QueueAccess::mutex(queue));
    auto& state = QueueAccess::state(queue);
    for (auto& job : state.jobs) {
      // claim_next_job never starts a job beside a running one, so the first match is the only one
      // and the loop can stop.
      if (job.status == Status::running && job.request.slug == slug) {
        job.phase = std::string(phase);
        job.pct = pct;
        state.revision += 1;
        break;
      }
    }
  }
  // emit_queue locks the same non-recursive mutex through queue_snapshot, so the block above must
  // have released it by now.
  emit_queue(queue, events);
}

std::optional<Job> claim_next_job(InstallQueue& queue, std::stop_token stop) {
  Lock lock(QueueAccess::mutex(queue));
  auto& state = QueueAccess::state(queue);
  Job* next = nullptr;
  // Runs with the mutex held, before the first wait and again after each wake-up. `next` is reset
  // each time because the vector may have changed or moved its elements during the wait.
  const auto claimable = [&] {
    next = nullptr;
    for (auto& job : state.jobs) {
      // A running job anywhere in the list refuses the claim, even when a queued one was already
      // found ahead of it.
      if (job.status == Status::running) return false;
      if (job.status == Status::queued && next == nullptr) next = &job;
    }
    return next != nullptr;
  };
  // A false result means that a stop was requested while nothing could be claimed. After a true
  // one the lock has been held since the predicate ran, so `next` still points at a live job.
  if (!QueueAccess::wake(queue).wait(lock, stop, claimable)) return std::nullopt;
  next->status = Status::running;
  next->phase = std::string(phase_starting);
  state.revision += 1;
  // Not rolled back as the commands do: a job put back to queued would be claimed again at once by
  // the worker's loop, over and over while saving fails.
  if (auto saved = save_history(queue.path(), state); !saved) {
    // The claim stays counted; the job cannot run without a saved "running" state, so it fails now.
    next->status = Status::failed;
    next->phase = std::string(phase_failed);
    next->detail = saved.error();
  }
  // A copy, whose status the caller must check: only a job returned as running may be carried out.
  return *next;
}

void finish_job(InstallQueue& queue, std::string_view id, const Result<std::string>& outcome) {
  Lock lock(QueueAccess::mutex(queue));
  auto& state = QueueAccess::state(queue);
  for (auto& job : state.jobs) {
    if (job.id != id) continue;
    if (outcome.ok()) {
      job.status = Status::succeeded;
      job.pct = 100;
      job.phase = std::string(job.request.action == Action::uninstall ? phase_removed : phase_installed);
      job.detail = replace_invalid_utf8(outcome.value());
    } else {
      job.status = Status::failed;
      job.phase = std::string(phase_failed);
      job.detail = replace_invalid_utf8(outcome.error());
    }
    break;
  }
  state.revision += 1;
  try {
    // No roll-back here, since the operation on the plugin folders has already ended. The notice
    // stays until clear_install_history removes it or a later failure replaces it.
    if (auto saved = save_history(queue.path(), state); !saved) state.notice = saved.error();
  } catch (const std::exception& error) {
    // The finished state must reach memory whatever the save does, or the job would look running.
    state.notice = std::string(save_history_prefix) + error.what();
  }
  // Claiming is refused while a job runs, so the end of one can make the next claimable.
  QueueAccess::wake(queue).notify_all();
}

Snapshot get_install_queue(const QueueContext& context) { return queue_snapshot(context.queue); }

Result<Snapshot> enqueue_install_jobs(const QueueContext& context, const std::vector<Request>& requests,
                                      const std::optional<std::string>& token) {
  // Stays in scope until the function returns, so the update check, the validation and the change
  // to the queue happen under one hold.
  auto operations = context.operations_lock.take();
  if (!operations) return fail(std::string(poisoned_lock_sentence));
  if (context.desktop.updating()) return fail(std::string(hub_update_running_sentence));

  std::set<std::string, std::less<>> requested_slugs;
  for (const auto& request : requests) requested_slugs.insert(request.slug);

  const bool has_beta = std::any_of(requests.begin(), requests.end(),
                                    [](const Request& request) { return request.beta_release.has_value(); });
  // An empty token counts as not signed in. One beta request without a token refuses the whole
  // list, ordinary releases included.
  if (has_beta && (!token || token->empty())) return fail(std::string(beta_sign_in_sentence));
  for (const auto& request : requests) {
    if (request.beta_release && !is_beta_release_identifier(*request.beta_release))
      return fail(std::string(invalid_beta_release_sentence));
  }

  // NOTE: the slug's characters are checked before describe_destination builds a path from it, so a
  // hostile slug ("../x") never reaches the file system, not even as a metadata query.
  std::unordered_map<std::string, std::string> destinations;
  for (const auto& request : requests) {
    if (!is_valid_slug(request.slug)) return fail(std::string(invalid_plugin_identifier_sentence));
    // Worked out before the queue mutex is taken, so these file system queries do not hold up the
    // worker or other readers of the queue.
    auto destination = describe_destination(context.app, request);
    if (!destination) return destination.failure();
    // A repeated slug keeps its first destination here; the duplicate is refused further down.
    destinations.emplace(request.slug, std::move(destination.value()));
  }

  // Held from before the new jobs become visible until their tokens are stored, so whoever goes
  // through this lock finds a beta job's token in place.
  auto credentials = context.credentials.take();
  if (!credentials) return fail(std::string(beta_credentials_unavailable_sentence));
  // An empty list passes the loops above, which have nothing to examine, so it needs a refusal of
  // its own.
  if (requests.empty()) return fail(std::string(no_plugins_selected_sentence));

  Snapshot result;
  {
    Lock lock(QueueAccess::mutex(context.queue));
    auto& state = QueueAccess::state(context.queue);

    std::set<std::string, std::less<>> named;
    for (const auto& request : requests) {
      if (!is_valid_slug(request.slug)) return fail(std::string(invalid_plugin_identifier_sentence));
      const bool active = std::any_of(state.jobs.begin(), state.jobs.end(), [&](const Job& job) {
        return is_active(job.status) && job.request.slug == request.slug;
      });
      // `named` catches a slug given twice in this call, `active` one already queued or running.
      // For A, A the second A is refused; an earlier finished job of A does no harm.
      if (!named.insert(request.slug).second || active)
        return fail(request.slug + std::string(already_queued_suffix));
      if (request.action != Action::uninstall) {
        // The test for empty is needed because all_of is true for an empty list. An uninstall may
        // come without formats.
        const bool supported = !request.formats.empty() &&
                               std::all_of(request.formats.begin(), request.formats.end(),
                                           [](const std::string& f) { return f == "vst3" || f == "au"; });
        if (!supported) return fail(std::string(unsupported_format_sentence));
      }
      // "au" passes the check above only to get this more precise sentence: vst3 with au ends
      // here, an unknown format ends there. An uninstall that names "au" is refused too.
      if (std::find(request.formats.begin(), request.formats.end(), "au") != request.formats.end())
        return fail(std::string(audio_units_sentence));
    }

    // Copied only after the last check, so the refusals above have nothing to undo.
    Snapshot before = state;
    for (const auto& request : requests) {
      // Each job is appended before the next id is made, so fresh_job_id also compares against the
      // jobs added earlier in this call.
      state.jobs.push_back(Job{
          .id = fresh_job_id(state),
          .request = request,
          .destination = destinations.at(request.slug),
          .status = Status::queued,
          .phase = std::string(phase_queued),
          .pct = 0,
          .detail = std::nullopt,
      });
    }
    // Trimmed before the commit, so the file gets the shortened list and a failed save brings the
    // dropped jobs back. The new jobs are queued and cannot be trimmed.
    trim_history(state.jobs);
    if (auto committed = commit_change(context.queue, state, std::move(before)); !committed)
      return committed.failure();
    // Reached only after a successful save, so the worker is never woken for jobs that were rolled
    // back.
    QueueAccess::wake(context.queue).notify_all();
    result = state;
  }

  if (token) {
    for (const auto& job : result.jobs) {
      // Older queued beta jobs are in the snapshot too and must not receive this token. A
      // requested slug had no active job before, so a queued job with that slug is a new one.
      if (job.status == Status::queued && job.request.beta_release &&
          requested_slugs.contains(job.request.slug))
        (*credentials)->try_emplace(job.id, *token);
    }
  }
  // Released before the event so that the sink does not run with Credentials locked; the
  // operations lock is still held.
  credentials.reset();
  emit(context.events, install_queue_event, to_json(result));
  return result;
}

Result<Snapshot> retry_failed_installs(const QueueContext& context, const std::optional<std::string>& token) {
  auto operations = context.operations_lock.take();
  if (!operations) return fail(std::string(poisoned_lock_sentence));
  if (context.desktop.updating()) return fail(std::string(hub_update_running_sentence));

  {
    const Snapshot snapshot = queue_snapshot(context.queue);
    for (const auto& id : retry_set(snapshot)) {
      // The dereference cannot meet null: the ids come from this same snapshot.
      const Job& job = *find_job(snapshot, id);
      // A slug from the history file is checked before any path is built from it.
      if (!is_valid_slug(job.request.slug)) return fail(std::string(invalid_plugin_identifier_sentence));
      auto destination = describe_destination(context.app, job.request);
      if (!destination) return destination.failure();
      // One changed folder refuses the whole retry, before any job is touched.
      if (*destination != job.destination) return fail(std::string(folder_changed_sentence));
    }
  }

  auto credentials = context.credentials.take();
  if (!credentials) return fail(std::string(beta_credentials_unavailable_sentence));
  {
    const Snapshot snapshot = queue_snapshot(context.queue);
    const auto ids = retry_set(snapshot);
    const bool has_beta = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return find_job(snapshot, id)->request.beta_release.has_value();
    });
    if (has_beta && (!token || token->empty())) return fail(std::string(beta_retry_sign_in_sentence));
  }

  Snapshot result;
  {
    Lock lock(QueueAccess::mutex(context.queue));
    auto& state = QueueAccess::state(context.queue);
    // Once this passes, no job is queued or running, so after the change below the queued jobs are
    // exactly the retried ones.
    if (std::any_of(state.jobs.begin(), state.jobs.end(),
                    [](const Job& job) { return is_active(job.status); }))
      return fail(std::string(queue_busy_sentence));
    Snapshot before = state;
    // Worked out again from the live state, because the mutex was free after the snapshots used
    // for the checks. An empty set still commits and raises the revision.
    const auto ids = retry_set(state);
    for (auto& job : state.jobs) {
      if (std::find(ids.begin(), ids.end(), job.id) == ids.end()) continue;
      // The job keeps its id and its place, so retried jobs run in list order, oldest first,
      // although retry_set names them newest first.
      job.status = Status::queued;
      job.phase = std::string(phase_queued);
      job.pct = 0;
      job.detail = std::nullopt;
    }
    if (auto committed = commit_change(context.queue, state, std::move(before)); !committed)
      return committed.failure();
    QueueAccess::wake(context.queue).notify_all();
    result = state;
  }

  if (token) {
    for (const auto& job : result.jobs) {
      // No slug filter is needed, as only retried jobs are queued here. Because the id is reused,
      // a token left from an earlier attempt is overwritten.
      if (job.status == Status::queued && job.request.beta_release)
        (*credentials)->insert_or_assign(job.id, *token);
    }
  }
  credentials.reset();
  emit(context.events, install_queue_event, to_json(result));
  return result;
}

Result<Snapshot> cancel_pending_installs(const QueueContext& context) {
  Snapshot result;
  {
    Lock lock(QueueAccess::mutex(context.queue));
    auto& state = QueueAccess::state(context.queue);
    Snapshot before = state;
    for (auto& job : state.jobs) {
      // A running job is left alone and goes on to its own outcome.
      if (job.status != Status::queued) continue;
      job.status = Status::cancelled;
      job.phase = std::string(phase_cancelled);
      job.detail = std::string(cancelled_detail);
    }
    // Nobody is woken afterwards, since cancelling gives a waiting worker nothing to claim.
    if (auto committed = commit_change(context.queue, state, std::move(before)); !committed)
      return committed.failure();
    result = state;
  }

  bool credentials_usable = true;
  // Taken only after the queue mutex is released: enqueue and retry lock Credentials first, and
  // the opposite nesting could deadlock with them.
  if (auto credentials = context.credentials.take()) {
    std::set<std::string, std::less<>> active;
    for (const auto& job : result.jobs) {
      if (is_active(job.status)) active.insert(job.id);
    }
    std::erase_if(**credentials, [&](const auto& entry) { return !active.contains(entry.first); });
  } else {
    credentials_usable = false;
  }
  emit(context.events, install_queue_event, to_json(result));
  if (!credentials_usable) throw std::logic_error("Beta credentials are unusable after an earlier failure");
  return result;
}

Result<Snapshot> clear_install_history(const QueueContext& context) {
  Snapshot result;
  {
    Lock lock(QueueAccess::mutex(context.queue));
    auto& state = QueueAccess::state(context.queue);
    Snapshot before = state;
    // Queued and running jobs stay. Failed ones go with the rest, so a later retry no longer finds
    // them.
    std::erase_if(state.jobs, [](const Job& job) { return is_finished(job.status); });
    // Cleared before the commit, so a failed save restores the old notice together with the jobs.
    state.notice.reset();
    if (auto committed = commit_change(context.queue, state, std::move(before)); !committed)
      return committed.failure();
    result = state;
  }
  emit(context.events, install_queue_event, to_json(result));
  return result;
}

}  // namespace hub::engine
