// Threads that a piece of work takes when the system has them to spare: a thread the system will not
// start (the user's process limit, no memory for its stack or its state) is no failure, the caller does
// that share of the work itself, slower. Every helper thread of a task starts through here.
// Any thread; nothing here throws for want of a thread.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace hub {

// A thread running `body`, or none when the system would not start one; the caller then does the
// thread's work on its own.
template <class F>
std::optional<std::jthread> start_spare_thread(F&& body) noexcept {
  try {
    return std::optional<std::jthread>(std::in_place, std::forward<F>(body));
  } catch (...) {
    return std::nullopt;
  }
}

// Runs `work` on the calling thread and on up to `threads` - 1 more, and returns once every run of it
// has returned. `work` takes its share from what is left until nothing is (a shared counter), so the
// runs that did start do all of it; must not throw.
template <class F>
void run_on_spare_threads(std::size_t threads, F& work) {
  std::vector<std::jthread> started;
  try {
    started.reserve(threads > 1 ? threads - 1 : 0);
  } catch (...) {
    // No room for the list of threads: this thread does it all.
  }
  while (started.size() + 1 < threads && started.size() < started.capacity()) {
    auto thread = start_spare_thread([&work] { work(); });
    if (!thread) break;  // no more to be had: those started and this one share the rest
    started.push_back(std::move(*thread));
  }
  work();
}  // joins the threads started

}  // namespace hub
