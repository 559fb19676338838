// Internal to the shell backends: the gate that holds page calls and second-instance deliveries until
// the application's setup step has returned. UI thread only; never locks.
#pragma once

#include <functional>
#include <vector>

namespace hub::shell::detail {

class HeldTasks {
 public:
  // Runs the task now when the gate is open, else keeps it for open().
  void run_or_hold(std::function<void()> task) {
    if (open_) {
      task();
    } else {
      held_.push_back(std::move(task));
    }
  }
  // Opens the gate and runs what was held, in arrival order.
  void open() {
    open_ = true;
    auto held = std::move(held_);
    held_.clear();
    for (auto& task : held) task();
  }
  bool is_open() const { return open_; }

 private:
  bool open_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace hub::shell::detail
