// The runtime's threads when the text of a failure cannot be had: the thread that caught it runs out of
// memory while it takes the text. A task's handle still completes, with that failure, and no thread of
// the runtime ends the process. A binary of its own, since it replaces the global operator new
// (support/allocation_watch.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/runtime/runtime.h"
#include "support/allocation_watch.h"

namespace hub::runtime {
namespace {

// Made before any allocation is refused: throwing a copy of it allocates nothing, while taking its text
// into a std::string does (it is longer than a string keeps inline).
const std::runtime_error long_failure("the catalog could not be read from the site's answer");

[[noreturn]] void throw_then_starve() {
  test::fail_next_allocations_of_this_thread(1);
  throw long_failure;
}

TEST(RuntimeThreads, ATaskWhoseFailureTextCannotBeTakenStillAnswers) {
  Runtime runtime({.workers = 1, .max_blocking = 1, .min_blocking = 1});
  struct Case {
    const char* name;
    std::function<Task<int>()> spawn;
  };
  const Case cases[] = {
      {"worker", [&] { return runtime.spawn([]() -> int { throw_then_starve(); }); }},
      {"blocking", [&] { return runtime.spawn_blocking([]() -> Result<int> { throw_then_starve(); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = c.spawn().wait();
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error(), "std::bad_alloc");
  }
  // The threads went on.
  EXPECT_EQ(runtime.spawn([] { return 1; }).wait().value(), 1);
  EXPECT_EQ(runtime.spawn_blocking([] { return 2; }).wait().value(), 2);
}

// The failure sink of posted tasks throws, on a thread that then has no memory for the text of that.
TEST(RuntimeThreads, ASinkThatThrowsEndsNoThread) {
  Runtime runtime({.workers = 1, .max_blocking = 1, .min_blocking = 1},
                  [](const std::string&) { throw_then_starve(); });
  EXPECT_EQ(runtime.post([] { throw 7; }), Submitted::queued);
  EXPECT_EQ(runtime.post_blocking([] { throw 7; }), Submitted::queued);
  EXPECT_EQ(runtime.spawn([] { return 1; }).wait().value(), 1);
  EXPECT_EQ(runtime.spawn_blocking([] { return 2; }).wait().value(), 2);
}

}  // namespace
}  // namespace hub::runtime
