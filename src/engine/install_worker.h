// The install worker: the one long-lived thread that carries out the install queue. It claims the queued
// jobs one at a time in enqueue order, checks that each still fits the folders it was queued for, sends it
// down its road (removal, stable install, beta install), records the outcome and keeps the page informed.
// It alone holds the elevated batch, which it closes as soon as the queue is idle.
// Threads: its own (named "hub-installer"); start and stop from the setup step or a test. It never
// takes the operations lock, never holds the queue mutex and Credentials together, and emits with no
// lock held. Whatever goes wrong inside a job (an exception, a poisoned lock) fails that job and the
// worker goes on; no job stays "running" for ever, and no beta token outlives its job.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/events.h"
#include "core/store.h"
#include "engine/credentials.h"
#include "engine/install_queue.h"
#include "engine/job_runner.h"
#include "platform/base/result.h"

namespace hub::engine {

inline constexpr std::string_view locations_changed_sentence =
    "Plugin locations changed after this operation was queued. Review the install folders and retry.";
inline constexpr std::string_view beta_sign_in_again_sentence =
    "Sign in again and retry this beta installation.";

// "The operation stopped unexpectedly: {what}. Check your plugin folders, then retry."
std::string unexpected_stop_sentence(std::string_view what);

// What the worker runs with. The batch and the beta road belong to the worker thread from its start.
struct WorkerContext {
  AppData app;
  std::shared_ptr<InstallQueue> queue;
  std::shared_ptr<Credentials> credentials;
  EventSink events;
  std::unique_ptr<ElevatedBatch> batch;  // required: the elevated installer's batch
  std::unique_ptr<BetaRoad> beta;        // required: the accounts subsystem's beta road
  RunnerConfig config{};
};

// Runs one claimed, running job to its outcome (steps after the claim and before finish_job): the slug
// check, the batch, the destination check, the road. An exception becomes unexpected_stop_sentence;
// only a failure to make that sentence (no memory left) is thrown on, which the worker then records as
// the job's outcome. Worker thread only; exposed for tests.
Result<std::string> run_claimed_job(WorkerContext& context, const Job& job);

// The worker thread. Destroying it (or stop()) asks it to stop: it finishes the job it is running, if
// any, and ends instead of waiting for the next one; the destructor then joins it.
class InstallWorker {
 public:
  // Throws std::invalid_argument when `context.batch` or `context.beta` is missing.
  explicit InstallWorker(WorkerContext context);
  ~InstallWorker();
  InstallWorker(const InstallWorker&) = delete;
  InstallWorker& operator=(const InstallWorker&) = delete;

  // Asks the thread to stop and waits until it has ended. Safe to call twice.
  void stop();

 private:
  std::jthread thread_;
};

// Starts the worker; the setup step keeps the returned object for the life of the process.
std::unique_ptr<InstallWorker> start_install_worker(WorkerContext context);

}  // namespace hub::engine
