// The command thread: the "main thread" of the command contract. Synchronous page commands and the
// interlock decisions (window close, tray quit, exit requests) run here one at a time, in the order they
// were posted, so a command that waits for the operations lock never freezes the UI loop, and a quit
// that passes the gate can never be followed by a command that starts a job.
// Work posted before open() is held until open() (the setup step must have returned first). Whatever a
// piece of work throws is dropped there: the thread goes on with the next.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace hub::app {

class CommandThread {
 public:
  CommandThread();
  // Finishes the work already accepted, then joins.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues work behind everything posted before. Returns false (and drops the work) once the thread
  // has stopped accepting work. Any thread.
  bool post(std::function<void()> work);
  // Lets held work run. Any thread; idempotent.
  void open();
  // Called from work running on this thread: nothing posted after the current item will run.
  // The items already queued behind it are dropped as well.
  void stop_accepting();
  // Runs the work already accepted, then joins the thread; nothing is accepted afterwards.
  // Never from the command thread itself.
  void shutdown();
  // True on the command thread itself.
  bool is_current() const;

 private:
  void loop(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  bool open_ = false;
  bool accepting_ = true;
  std::jthread thread_;
};

}  // namespace hub::app
