#include "platform/runtime/runtime.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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
  EXPECT_EQ(runtime.post([] { throw std::runtime_error("worker failed"); }), Submitted::queued);
  EXPECT_EQ(runtime.post_blocking([] { throw std::logic_error("blocking failed"); }), Submitted::queued);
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
  EXPECT_EQ(runtime->post([] {}), Submitted::stopped);
  EXPECT_EQ(runtime->spawn_blocking([] { return 1; }).wait().error(), task_dropped_text);
  runtime.reset();  // a second shutdown is harmless
}

// The user's process limit (RLIMIT_NPROC) is how the system refuses threads. It never binds root, so
// the child drops to the user "nobody" first; a soft limit of one task is below what the child alone
// runs, whoever else runs as that user. Every check writes what did not hold to standard error.
constexpr uid_t nobody = 65534;

int limited_checks_failed = 0;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "does not hold: %s\n", what);
  ++limited_checks_failed;
}

rlimit process_limit{};

void refuse_threads() {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
    std::perror("cannot become nobody");
    std::exit(2);
  }
  ::getrlimit(RLIMIT_NPROC, &process_limit);
  rlimit limit = process_limit;
  limit.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::perror("cannot lower the process limit");
    std::exit(2);
  }
  try {
    std::thread([] {}).join();
    check(false, "the process limit refuses a new thread");
  } catch (const std::system_error&) {
  }
}

// Pools made before the limit keep their threads and run every task on them, in order; pools made
// under it have none and refuse with the sentence. Nothing ends the process.
void use_pools_under_the_limit() {
  ThreadPool pool("limited-", 1, 4);
  Runtime runtime({.workers = 1, .max_blocking = 4, .min_blocking = 1});
  refuse_threads();

  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  check(pool.submit([released] { released.wait(); }) == Submitted::queued, "a held task is queued");
  for (int i = 0; i < 3; ++i) {
    check(pool.submit([&, i] {
      const std::lock_guard lock(mutex);
      order.push_back(i);
    }) == Submitted::queued,
          "a task behind it waits for the same thread");
  }
  auto held = runtime.spawn_blocking([released] {
    released.wait();
    return 1;
  });
  auto behind = runtime.spawn_blocking([] { return 2; });
  auto worker = runtime.spawn([] { return 3; });
  release.set_value();
  std::promise<void> drained;
  check(pool.submit([&] { drained.set_value(); }) == Submitted::queued, "the last task is queued");
  drained.get_future().wait();
  {
    const std::lock_guard lock(mutex);
    check(order == std::vector<int>{0, 1, 2}, "the queued tasks ran in order");
  }
  check(pool.thread_count() == 1, "the pool kept its one thread");
  const auto first = held.wait();
  const auto second = behind.wait();
  const auto third = worker.wait();
  check(first.ok() && first.value() == 1, "the held blocking task answered");
  check(second.ok() && second.value() == 2, "the blocking task behind it answered");
  check(third.ok() && third.value() == 3, "the worker answered");

  ThreadPool empty("empty-", 1, 4);
  check(empty.thread_count() == 0, "a pool made under the limit has no thread");
  check(empty.submit([] {}) == Submitted::no_thread, "it refuses a task");
  Runtime threadless({.workers = 2, .max_blocking = 4, .min_blocking = 1});
  check(threadless.worker_count() == 0, "a runtime made under the limit has no worker");
  const auto refused = threadless.spawn([] { return 1; }).wait();
  const auto refused_blocking = threadless.spawn_blocking([] { return 1; }).wait();
  check(!refused.ok() && refused.error() == no_thread_text, "a task of its workers answers the sentence");
  check(!refused_blocking.ok() && refused_blocking.error() == no_thread_text,
        "a blocking task answers the sentence");
  check(threadless.post([] {}) == Submitted::no_thread &&
            threadless.post_blocking([] {}) == Submitted::no_thread,
        "posted tasks are refused");
}

TEST(RuntimeLimitDeathTest, ThreadsTheSystemRefusesEndNothing) {
  EXPECT_EXIT(
      {
        use_pools_under_the_limit();
        // The leak check at exit needs a thread of its own.
        ::setrlimit(RLIMIT_NPROC, &process_limit);
        std::exit(limited_checks_failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hub::runtime
