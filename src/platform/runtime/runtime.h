// The async runtime: a fixed set of worker threads for asynchronous command tasks and a pool of
// blocking threads, which grows on demand up to a cap, for their network, dialog and file work. It
// owns its threads (named "hub-work-N" and "hub-block-N") and joins them on shutdown.
//
// Any thread may submit. A task that throws never takes the process down: a task with a handle
// completes with the exception's text as its error (also when no memory is left to take that text on
// the task's thread); a posted task's failure is reported to the runtime's failure sink, and whatever
// the sink throws in turn is written to standard error. Tasks still queued at shutdown never run (their
// handles say so); running tasks are waited for, so a task must never wait for the runtime's own shutdown.
// A thread that the system will not start (the user's process limit, no memory) ends nothing either:
// the pool goes on with the threads it has, as it does at its cap, and a pool left without any refuses
// the task with no_thread_text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace hub::runtime {

// The error of a task that was still queued when the runtime shut down.
inline constexpr std::string_view task_dropped_text = "the task was dropped because the Hub is shutting down";

// The error of a task that no thread could take: its pool has none and the system would start none.
inline constexpr std::string_view no_thread_text =
    "The Hub could not start a thread for this task: the system allows it no more. Close other programs "
    "and try again.";

// What became of a task handed to a pool.
enum class Submitted {
  queued,     // a thread of the pool will run it
  stopped,    // shutdown has begun: the task is destroyed unrun
  no_thread,  // the pool has no thread and could start none: the task is destroyed unrun
};

// The text of the exception in flight (inside a catch block): its what(), or "unknown error".
std::string current_exception_text();

// Threads that run queued tasks in submission order. Starts `min_threads` at once and adds one
// whenever a task arrives while every thread is busy, up to `max_threads`. A thread is started before
// its task is queued; when the system refuses it, the task waits for a thread the pool already has, as
// at the cap, and only a pool without a thread refuses the task.
class ThreadPool {
 public:
  ThreadPool(std::string name_prefix, std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();  // shutdown()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task, or says why it did not (the task is then destroyed unrun). Never throws for want
  // of a thread.
  Submitted submit(std::function<void()> task);

  // Refuses new tasks, drops the queued ones, waits for the running ones. Idempotent; must not be
  // called from one of this pool's threads.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void run();
  // One more thread, with mutex_ held; false (written to standard error) when it could not start.
  bool start_thread();

  const std::string name_prefix_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The completion of a task with a result: Result<T> holds the task's value (a task that itself
// returns Result<T> passes it on), or the text of what it threw, or task_dropped_text.
template <class T>
class Task {
 public:
  explicit Task(std::future<Result<T>> future) : future_(std::move(future)) {}

  // Blocks until the task has completed; call once.
  Result<T> wait() {
    try {
      return future_.get();
    } catch (const std::future_error&) {
      // The task was destroyed without running: the runtime shut down first.
      return fail(std::string(task_dropped_text));
    } catch (...) {
      // The task's failure whose text could not be taken on its own thread (no memory left there).
      return fail(current_exception_text());
    }
  }

  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::future<Result<T>> future_;
};

namespace detail {

template <class R>
struct TaskValue {
  using type = R;
};
template <class T>
struct TaskValue<Result<T>> {
  using type = T;
};

// Runs `body` and turns its value, its Result or its exception into a Result.
template <class T, class F>
Result<T> run_caught(F& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      return ok();
    } else {
      return Result<T>(body());
    }
  } catch (...) {
    return fail(current_exception_text());
  }
}

}  // namespace detail

struct RuntimeOptions {
  std::size_t workers = 0;        // 0: one per processor, at least 2
  std::size_t max_blocking = 64;  // cap of the blocking pool
  std::size_t min_blocking = 1;   // blocking threads started at once
};

class Runtime {
 public:
  // Receives the text of a posted task's exception; by default written to standard error.
  using FailureSink = std::function<void(const std::string&)>;

  explicit Runtime(RuntimeOptions options = {}, FailureSink on_failure = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Fire and forget, on a worker or a blocking thread.
  Submitted post(std::function<void()> task);
  Submitted post_blocking(std::function<void()> task);

  // A task with a handle. `body` returns T, Result<T> or nothing.
  template <class F>
  auto spawn(F body) {
    return submit_task(workers_, std::move(body));
  }
  template <class F>
  auto spawn_blocking(F body) {
    return submit_task(blocking_, std::move(body));
  }

  // Refuses new tasks, drops queued ones and joins every thread. Idempotent; never from a task.
  void shutdown();

  std::size_t worker_count() const { return workers_.thread_count(); }

 private:
  std::function<void()> caught(std::function<void()> task);

  template <class F>
  auto submit_task(ThreadPool& pool, F body) {
    using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
    auto promise = std::make_shared<std::promise<Result<T>>>();
    Task<T> handle(promise->get_future());
    // Shared so that move-only bodies fit in a std::function. A task dropped at shutdown destroys its
    // promise, which completes the handle with a broken promise.
    auto shared_body = std::make_shared<F>(std::move(body));
    const Submitted submitted = pool.submit([promise, shared_body] {
      try {
        promise->set_value(detail::run_caught<T>(*shared_body));
      } catch (...) {
        // Taking the text of what the body threw threw in turn: the handle still completes, with that.
        promise->set_exception(std::current_exception());
      }
    });
    if (submitted == Submitted::no_thread) promise->set_value(fail(std::string(no_thread_text)));
    return handle;
  }

  FailureSink on_failure_;
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace hub::runtime
