// The dispatcher's executors for tests of command rows: every piece of work runs at once, on the
// calling thread, so a call has answered when invoke returns. Test code only.
#pragma once

#include <functional>

#include "app/dispatcher.h"

namespace hub::test {

inline app::Executors inline_executors() {
  const auto now = [](std::function<void()> work) -> Result<void> {
    work();
    return ok();
  };
  return app::Executors{
      .command_thread =
          [](std::function<void()> work) {
            work();
            return true;
          },
      .blocking = now,
      .worker = now,
  };
}

}  // namespace hub::test
