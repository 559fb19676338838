// Internal to the shell backends: the guard around every callback that the UI loop runs (GTK signal
// handlers, idle sources, the headless loop's tasks). Whatever the callback throws is written to
// standard error and the loop goes on with its next source; a page call whose handling threw is still
// answered, by its Reply's last copy going away.
#pragma once

#include <string_view>
#include <utility>

#include "platform/base/exception_text.h"

namespace hub::shell::detail {

// Runs `callback`; true when it returned, false when it threw (logged under `where`).
template <class F>
bool run_guarded(std::string_view where, F&& callback) noexcept {
  try {
    std::forward<F>(callback)();
    return true;
  } catch (...) {
    log_caught(where, "a callback of the UI loop failed");
    return false;
  }
}

}  // namespace hub::shell::detail
