#include "app/command_thread.h"

#include <pthread.h>

namespace hub::app {

CommandThread::CommandThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}

CommandThread::~CommandThread() { shutdown(); }

void CommandThread::shutdown() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

bool CommandThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_all();
  return true;
}

void CommandThread::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  wake_.notify_all();
}

void CommandThread::stop_accepting() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  queue_.clear();
}

bool CommandThread::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

void CommandThread::loop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "hub-commands");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // Wakes on stop too; work accepted before the stop still runs, so no caller waits for ever.
      wake_.wait(lock, stop, [this] { return open_ && !queue_.empty(); });
      if (queue_.empty() || !open_) {
        if (stop.stop_requested()) return;
        continue;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (...) {
      // A command answers its caller itself; what still escapes has no one to go to, and must not
      // stop the work queued behind it.
    }
  }
}

}  // namespace hub::app
