#include "engine/install_worker.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/commit_journal.h"
#include "engine/locations.h"
#include "engine/placement.h"
#include "platform/base/exception_text.h"

namespace hub::engine {
namespace {

// A short name: Linux keeps at most 15 characters of a thread's name.
constexpr const char* thread_name = "hub-installer";

Result<std::string> run_road(WorkerContext& context, const Job& job) {
  const Request& request = job.request;
  // A slug from the history file reaches this point unchecked: check it before any path is built.
  if (!is_valid_slug(request.slug)) return fail(std::string(invalid_plugin_identifier_lower_sentence));

  // A protected operation that a kill cut off in its commit window, not settled yet at start.
  settle_pending_commit(context.app, standard_error_log());
  if (!context.batch) throw std::invalid_argument("no elevated batch");
  context.batch->resolve(job, queue_snapshot(*context.queue));
  if (auto stop = context.batch->stop_text(job)) return fail(std::move(*stop));

  auto destination = describe_destination(context.app, request);
  if (!destination || *destination != job.destination) return fail(std::string(locations_changed_sentence));

  const ProgressHook progress = [queue = context.queue, events = context.events](
                                    std::string_view slug, std::string_view phase, std::uint8_t pct) {
    report_progress(*queue, events, slug, phase, pct);
  };
  ElevatedBatch& batch = *context.batch;

  if (request.action == Action::uninstall) {
    RemovalContext removal{
        .app = context.app,
        .destination = [app = context.app](std::string_view slug) { return plugin_destination(app, slug); },
        .is_system_location = [](const std::filesystem::path& bundle) { return is_system_location(bundle); },
        .progress = progress,
        .protected_removal =
            [&batch](std::string_view slug, const std::filesystem::path& bundle, const CommitWork& work) {
              return batch.plan_system_install(slug, std::nullopt, bundle, false, work);
            },
        // Never said: the protected road is always set here.
        .protected_unavailable_sentence = {},
    };
    return run_remove_job(removal, request.slug);
  }

  const RunnerContext runner{.app = context.app,
                             .progress = progress,
                             .batch = batch,
                             .beta = *context.beta,
                             .config = context.config};
  if (!request.beta_release)
    return run_install_job(runner, request.slug, request.formats, request.version, std::nullopt);

  auto token = take_beta_token(*context.credentials, job.id);
  if (!token) return fail(std::string(beta_sign_in_again_sentence));
  auto plan = context.beta->prepare_beta_download(request, *token);
  if (!plan) return plan.failure();
  return run_install_job(runner, request.slug, request.formats, request.version, std::move(plan.value()));
}

// finish_job, made certain: should recording the outcome itself fail (memory), or should there be no
// outcome because its sentence could not be made, the job is recorded with a short sentence instead, so
// that it never stays running and blocks the queue for ever.
void finish_for_certain(InstallQueue& queue, const std::string& id, const Result<std::string>* outcome) {
  if (outcome) {
    try {
      finish_job(queue, id, *outcome);
      return;
    } catch (...) {
    }
  }
  try {
    finish_job(queue, id, fail(unexpected_stop_sentence("the outcome could not be recorded")));
  } catch (...) {
    // Nothing more can be done without memory; the next start marks the job interrupted.
  }
}

// Inside a catch block: fails the claimed job `id`, which what was caught left running.
void finish_left_running(WorkerContext& context, const std::string& id) {
  forget_beta_token(*context.credentials, id);
  std::optional<Result<std::string>> outcome;
  try {
    outcome.emplace(fail(unexpected_stop_sentence(exception_text(std::current_exception()))));
  } catch (...) {
  }
  finish_for_certain(*context.queue, id, outcome ? &*outcome : nullptr);
  try {
    emit_queue(*context.queue, context.events);
  } catch (...) {
  }
}

void worker_loop(std::stop_token stop, WorkerContext& context) {
  ::pthread_setname_np(::pthread_self(), thread_name);
  while (!stop.stop_requested()) {
    std::optional<Job> claimed;
    bool finished = false;
    try {
      claimed = claim_next_job(*context.queue, stop);
      if (!claimed) break;
      emit_queue(*context.queue, context.events);
      if (claimed->status == Status::running) {
        auto outcome = run_claimed_job(context, *claimed);
        forget_beta_token(*context.credentials, claimed->id);
        finish_for_certain(*context.queue, claimed->id, &outcome);
        finished = true;
        emit_queue(*context.queue, context.events);
      } else {
        // A claim that could not be saved failed the job at once; its token goes all the same.
        forget_beta_token(*context.credentials, claimed->id);
      }
      if (!has_active_jobs(*context.queue)) context.batch->close();
    } catch (...) {
      // Only the bookkeeping around a job gets here (an event that could not be built, a failure whose
      // sentence could not be made); a job it left running is failed, so the queue goes on with the next.
      if (claimed && claimed->status == Status::running && !finished)
        finish_left_running(context, claimed->id);
    }
  }
  try {
    context.batch->close();
  } catch (...) {
  }
}

}  // namespace

std::string unexpected_stop_sentence(std::string_view what) {
  return "The operation stopped unexpectedly: " + std::string(what) +
         ". Check your plugin folders, then retry.";
}

Result<std::string> run_claimed_job(WorkerContext& context, const Job& job) {
  try {
    return run_road(context, job);
  } catch (const std::exception& error) {
    return fail(unexpected_stop_sentence(error.what()));
  } catch (...) {
    return fail(unexpected_stop_sentence("unknown error"));
  }
}

InstallWorker::InstallWorker(WorkerContext context) {
  // NOTE: the engine knows the elevated batch and the beta road only by their interfaces; the assembly
  // hands in the real ones.
  if (!context.batch) throw std::invalid_argument("the install worker needs an elevated batch");
  if (!context.beta) throw std::invalid_argument("the install worker needs a beta road");
  thread_ = std::jthread([context = std::move(context)](std::stop_token stop) mutable {
    worker_loop(std::move(stop), context);
  });
}

InstallWorker::~InstallWorker() { stop(); }

void InstallWorker::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::unique_ptr<InstallWorker> start_install_worker(WorkerContext context) {
  return std::make_unique<InstallWorker>(std::move(context));
}

}  // namespace hub::engine
