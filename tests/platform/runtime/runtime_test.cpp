#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace hub::runtime {
namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, SpawnReturnsValuesAndResults) {
  Runtime runtime;
  auto plain = runtime.spawn([] { return 41 + 1; });
  auto result = runtime.spawn_blocking([]() -> Result<std::string> { return std::string("fine"); });
  auto failed = runtime.spawn_blocking([]() -> Result<int> { return fail("Could not read beta access"); });
  auto nothing = runtime.spawn([] {});
  EXPECT_EQ(plain.wait().value(), 42);
  EXPECT_EQ(result.wait().value(), "fine");
  EXPECT_EQ(failed.wait().error(), "Could not read beta access");
  EXPECT_TRUE(nothing.wait().ok());
}

TEST(Runtime, AThrowingTaskCompletesWithItsText) {
  Runtime runtime;
  auto thrown = runtime.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto odd = runtime.spawn_blocking([] { throw 7; });
  EXPECT_EQ(thrown.wait().error(), "boom");
  EXPECT_EQ(odd.wait().error(), "unknown error");
  // The threads survived.
  EXPECT_EQ(runtime.spawn([] { return 1; }).wait().value(), 1);
  EXPECT_EQ(runtime.spawn_blocking([] { return 2; }).wait().value(), 2);
}

TEST(Runtime, PostedFailuresGoToTheSink) {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::latch reported(2);
  Runtime runtime({}, [&](const std::string& text) {
    {
      const std::lock_guard lock(mutex);
      failures.push_back(text);
    }
    reported.count_down();
  });
  EXPECT_TRUE(runtime.post([] { throw std::runtime_error("worker failed"); }));
  EXPECT_TRUE(runtime.post_blocking([] { throw std::logic_error("blocking failed"); }));
  reported.wait();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(std::set<std::string>(failures.begin(), failures.end()),
            (std::set<std::string>{"worker failed", "blocking failed"}));
}

TEST(Runtime, ThreadsAreNamedPerPool) {
  Runtime runtime({.workers = 2});
  EXPECT_EQ(runtime.worker_count(), 2u);
  EXPECT_TRUE(runtime.spawn(thread_name).wait().value().starts_with("hub-work-"));
  EXPECT_TRUE(runtime.spawn_blocking(thread_name).wait().value().starts_with("hub-block-"));
}

TEST(Runtime, BlockingPoolGrowsSoThatLongTasksDoNotHoldBackOthers) {
  // Four blocking tasks that only finish together: with a pool that did not grow, this would hang.
  Runtime runtime({.workers = 1, .max_blocking = 8, .min_blocking = 1});
  std::latch all_running(4);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(runtime.spawn_blocking([&] { all_running.arrive_and_wait(); }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.wait().ok());
}

TEST(Runtime, WorkerMayWaitForBlockingWork) {
  Runtime runtime({.workers = 1});
  auto outer = runtime.spawn([&] { return runtime.spawn_blocking([] { return 5; }).wait().value() + 1; });
  EXPECT_EQ(outer.wait().value(), 6);
}

TEST(Runtime, MoveOnlyBodies) {
  Runtime runtime;
  auto owned = std::make_unique<int>(9);
  auto task = runtime.spawn([owned = std::move(owned)] { return *owned; });
  EXPECT_EQ(task.wait().value(), 9);
}

// Counts a latch down when destroyed (not when moved from).
struct CountDown {
  void operator()(std::latch* latch) const { latch->count_down(); }
};

TEST(Runtime, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 1});
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto running = runtime->spawn([&] {
    started.count_down();
    release.wait();
    finished = true;
  });
  started.wait();
  // The only worker is busy, so both stay queued. Dropping the second one at shutdown is what lets
  // the running task end, so the queue is certainly dropped before the worker could take from it.
  auto queued = runtime->spawn([] { return 1; });
  auto releases = runtime->spawn([guard = std::unique_ptr<std::latch, CountDown>(&release)] {});
  runtime->shutdown();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(running.wait().ok());
  EXPECT_EQ(queued.wait().error(), task_dropped_text);
  EXPECT_EQ(releases.wait().error(), task_dropped_text);

  // After shutdown nothing runs; handles say so at once.
  EXPECT_FALSE(runtime->post([] {}));
  EXPECT_EQ(runtime->spawn_blocking([] { return 1; }).wait().error(), task_dropped_text);
  runtime.reset();  // a second shutdown is harmless
}

}  // namespace
}  // namespace hub::runtime
