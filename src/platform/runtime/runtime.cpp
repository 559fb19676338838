#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/base/exception_text.h"

namespace hub::runtime {

std::string current_exception_text() { return exception_text(std::current_exception()); }

ThreadPool::ThreadPool(std::string name_prefix, std::size_t min_threads, std::size_t max_threads)
    : name_prefix_(std::move(name_prefix)), max_threads_(std::max<std::size_t>(max_threads, 1)) {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::min(min_threads, max_threads_); ++i) {
    if (!start_thread()) break;  // the pool starts with the threads it could get
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::start_thread() {
  try {
    const std::string name = name_prefix_ + std::to_string(threads_.size());
    // A thread that does not start leaves threads_ as it was.
    threads_.emplace_back([this, name] {
      // Linux keeps at most 15 characters of a thread name.
      (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run();
    });
    return true;
  } catch (...) {
    log_caught(name_prefix_, "no thread could be started");
    return false;
  }
}

Submitted ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return Submitted::stopped;
  // Every idle thread may already be spoken for by an earlier task that it has not taken yet. The
  // thread comes first: a task is never queued in a pool that has no thread to run it.
  const bool started = queue_.size() >= idle_ && threads_.size() < max_threads_ && start_thread();
  if (threads_.empty()) return Submitted::no_thread;
  queue_.push_back(std::move(task));
  if (!started) {
    lock.unlock();
    wake_.notify_one();
  }
  return Submitted::queued;
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks arrive wrapped by the runtime; this is the last guard that keeps the thread alive, so
      // it must not throw itself, even when the text of what it caught cannot be had.
      log_caught(name_prefix_, "a task failed");
    }
    task = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::jthread> threads;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) {
        throw std::logic_error("a thread pool cannot be shut down from one of its own tasks");
      }
    }
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: dropping completes the tasks' handles
  threads.clear();  // joins
}

std::size_t ThreadPool::thread_count() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

namespace {

std::size_t default_workers() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

void write_to_stderr(const std::string& text) {
  std::fprintf(stderr, "hub: a background task failed: %s\n", text.c_str());
}

}  // namespace

Runtime::Runtime(RuntimeOptions options, FailureSink on_failure)
    : on_failure_(on_failure ? std::move(on_failure) : FailureSink(write_to_stderr)),
      workers_("hub-work-", options.workers == 0 ? default_workers() : options.workers,
               options.workers == 0 ? default_workers() : options.workers),
      blocking_("hub-block-", options.min_blocking, options.max_blocking) {}

Runtime::~Runtime() { shutdown(); }

std::function<void()> Runtime::caught(std::function<void()> task) {
  return [this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      on_failure_(current_exception_text());
    }
  };
}

Submitted Runtime::post(std::function<void()> task) { return workers_.submit(caught(std::move(task))); }

Submitted Runtime::post_blocking(std::function<void()> task) {
  return blocking_.submit(caught(std::move(task)));
}

void Runtime::shutdown() {
  // Workers first: a worker task may still wait for blocking work, which then still runs.
  workers_.shutdown();
  blocking_.shutdown();
}

}  // namespace hub::runtime
