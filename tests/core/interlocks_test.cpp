/*
 * Tests locks that become poisoned when an exception leaves their holder, both the bare operations
 * lock and the variant that owns data, and a pair of desktop flags. A take gives a guard, or
 * nothing once the lock is poisoned, and the guard's destruction decides between a normal release
 * and poisoning. Small helper functions play the callers, so that the tests can hold, fail and
 * retake in a few lines.
 */
#include "core/interlocks.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/poisonable_lock.h"

namespace hub {
namespace {

// A taker as the commands are written: it answers with its own sentence when the lock is poisoned.
std::string enqueue_like(OperationsLock& lock) {
  auto guard = lock.take();
  if (!guard) return std::string(poisoned_lock_sentence);
  return "done";
}

// Takes the same lock as enqueue_like but answers differently, which shows that the wording
// belongs to the taker and not to the lock.
std::string settings_like(OperationsLock& lock) {
  auto guard = lock.take();
  if (!guard) return "Settings are busy";
  return "done";
}

// The throw leaves while the guard is alive, so the guard is destroyed by unwinding, and that is
// what poisons. The function returns void because ASSERT_TRUE needs a plain return.
void fail_while_holding(OperationsLock& lock) {
  auto guard = lock.take();
  ASSERT_TRUE(guard.has_value());
  throw std::runtime_error("unexpected");
}

TEST(OperationsLock, NormalReleaseDoesNotPoison) {
  OperationsLock lock;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(enqueue_like(lock), "done");
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(OperationsLock, ExceptionInsideAHeldGuardPoisonsForGood) {
  OperationsLock lock;
  EXPECT_THROW(fail_while_holding(lock), std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  // Every later taker gets its own sentence, again and again, and the lock was released each time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(enqueue_like(lock), "poisoned lock: another task failed inside");
    EXPECT_EQ(settings_like(lock), "Settings are busy");
  }
}

TEST(OperationsLock, AnExceptionCaughtInsideTheHolderDoesNotPoison) {
  OperationsLock lock;
  {
    // The guard outlives both throw and catch and ends at the closing brace, when no exception is
    // in flight.
    auto guard = lock.take();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(OperationsLock, AGuardTakenDuringAnotherUnwindOnlyPoisonsForItsOwn) {
  // A destructor that takes the lock while some unrelated exception unwinds, and releases it
  // normally, must not poison it.
  OperationsLock lock;
  // Here std::uncaught_exceptions() is already 1 when the guard is made and still 1 when it ends.
  // Poisoning must therefore depend on a new exception, not on whether one is in flight.
  struct TakesOnUnwind {
    OperationsLock& lock;
    ~TakesOnUnwind() { auto guard = lock.take(); }
  };
  try {
    TakesOnUnwind taker{lock};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(OperationsLock, PoisonedFromAnotherThread) {
  OperationsLock lock;
  std::jthread failing([&] {
    // An exception that left the thread function would end the process, so it is caught here,
    // after the guard has been unwound.
    try {
      fail_while_holding(lock);
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  EXPECT_EQ(enqueue_like(lock), "poisoned lock: another task failed inside");
}

TEST(OperationsLock, ATakerWaitsForTheHolder) {
  OperationsLock lock;
  // The first latch proves that the holder has the lock before the taker starts; the second keeps
  // it held until the test lets go.
  std::latch held(1);
  std::latch release(1);
  std::string order;
  std::jthread holder([&] {
    auto guard = lock.take();
    held.count_down();
    release.wait();
    // The plain string needs no lock of its own: both threads append while holding the lock, and
    // the test reads it after both joins.
    order += "holder;";
  });
  held.wait();
  std::jthread taker([&] {
    auto guard = lock.take();
    order += "taker;";
  });
  release.count_down();
  holder.join();
  taker.join();
  EXPECT_EQ(order, "holder;taker;");
}

TEST(Poisonable, GuardsItsData) {
  Poisonable<std::map<std::string, std::string>> credentials;
  {
    // The result is unwrapped twice below: once to reach the guard, once to reach the map. The
    // inner block ends this guard before the second take.
    auto tokens = credentials.take();
    ASSERT_TRUE(tokens);
    (**tokens)["job-1"] = "token";
  }
  auto tokens = credentials.take();
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)->at("job-1"), "token");
}

TEST(Poisonable, ExceptionWhileHoldingDataPoisons) {
  Poisonable<int> updates(5);
  try {
    auto state = updates.take();
    ASSERT_TRUE(state);
    **state = 6;
    throw std::runtime_error("half changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(updates.is_poisoned());
  // The value was already changed to 6 when the exception came, so no later taker may see it.
  EXPECT_FALSE(updates.take().has_value());
}

TEST(Desktop, FlagsStartFalseAndExchangeReturnsThePreviousValue) {
  Desktop desktop;
  EXPECT_FALSE(desktop.updating());
  EXPECT_FALSE(desktop.tray_available());
  // The setter returns the old value, so false here means the flag was clear before, not that
  // setting it failed.
  EXPECT_FALSE(desktop.set_updating(true));
  EXPECT_TRUE(desktop.updating());
  EXPECT_FALSE(desktop.tray_available());
  EXPECT_TRUE(desktop.set_updating(false));
  EXPECT_FALSE(desktop.updating());
  EXPECT_FALSE(desktop.set_tray_available(true));
  EXPECT_TRUE(desktop.tray_available());
  EXPECT_FALSE(desktop.updating());
}

}  // namespace
}  // namespace hub
