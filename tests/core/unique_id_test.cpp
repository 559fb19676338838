/*
 * Checks ids built as process id, nanosecond clock reading and counter joined by dashes. The tests
 * make ids with new_unique_id and take them apart with parse_id, so they compare numbers rather
 * than text. The counter is shared by the whole process, so expectations on it are relative to an
 * earlier value or id, not to a fixed start. One test drives the clock and process id through
 * environment variables and removes them before its expectations run.
 */
#include "core/unique_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/build_config.h"

namespace hub {
namespace {

struct IdParts {
  std::uint64_t process = 0;
  std::uint64_t nanoseconds = 0;
  std::uint64_t counter = 0;
};

// Splits an id into its three numbers; fails the test unless it is exactly digits-digits-digits.
IdParts parse_id(std::string_view id) {
  IdParts parts;
  std::uint64_t* fields[] = {&parts.process, &parts.nanoseconds, &parts.counter};
  const char* cursor = id.data();
  const char* end = id.data() + id.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, error] = std::from_chars(cursor, end, *fields[i]);
    EXPECT_EQ(error, std::errc()) << id;
    EXPECT_NE(next, cursor) << id;
    cursor = next;
    if (i < 2) {
      EXPECT_TRUE(cursor != end && *cursor == '-') << id;
      // EXPECT macros don't stop the function, so this guard keeps the cursor inside the id. For
      // "12" it stays at the end and the next from_chars reports an error instead of reading on.
      if (cursor != end) ++cursor;
    }
  }
  EXPECT_EQ(cursor, end) << id;
  return parts;
}

TEST(UniqueId, IsProcessIdNanosecondsAndCounter) {
  const std::uint64_t before = id_counter.load();
  const std::string id = new_unique_id();
  const IdParts parts = parse_id(id);
  EXPECT_EQ(parts.process, static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(parts.nanoseconds, 1'600'000'000'000'000'000u);  // after 2020: a clock in nanoseconds
  EXPECT_GE(parts.counter, before);
}

TEST(UniqueId, ConsecutiveIdsDifferByOneInTheCounter) {
  const IdParts first = parse_id(new_unique_id());
  const IdParts second = parse_id(new_unique_id());
  EXPECT_EQ(second.counter, first.counter + 1);
  EXPECT_EQ(second.process, first.process);
  EXPECT_GE(second.nanoseconds, first.nanoseconds);
}

// The test seam of the clock and the process id: what a sandbox gives, a clock before 1970 reading as 0.
TEST(UniqueId, AFrozenClockAndProcessIdAreWhatTheIdCarries) {
  if constexpr (!config::test_configuration) GTEST_SKIP() << "the id overrides need the test configuration";
  ::setenv("OSTREVAN_HUB_ID_CLOCK_NS", "-5", 1);
  ::setenv("OSTREVAN_HUB_ID_PROCESS", "1", 1);
  // The variables change between calls in one process, so this works only because each id reads
  // them afresh.
  const IdParts before_epoch = parse_id(new_unique_id());
  ::setenv("OSTREVAN_HUB_ID_CLOCK_NS", "77", 1);
  const IdParts frozen = parse_id(new_unique_id());
  ::setenv("OSTREVAN_HUB_ID_PROCESS", "not a number", 1);
  const IdParts real_process = parse_id(new_unique_id());
  ::unsetenv("OSTREVAN_HUB_ID_CLOCK_NS");
  ::unsetenv("OSTREVAN_HUB_ID_PROCESS");
  EXPECT_EQ(before_epoch.process, 1u);
  EXPECT_EQ(before_epoch.nanoseconds, 0u);
  EXPECT_EQ(frozen.nanoseconds, 77u);
  EXPECT_EQ(frozen.counter, before_epoch.counter + 1);
  EXPECT_EQ(real_process.process, static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(parse_id(new_unique_id()).nanoseconds, 1'600'000'000'000'000'000u);
}

TEST(UniqueId, NeverRepeatsAcrossThreads) {
  constexpr int thread_count = 16;
  constexpr int ids_per_thread = 5000;
  std::vector<std::vector<std::string>> made(thread_count);
  {
    // The inner scope ends by joining the jthreads, so every batch is complete before it is read
    // below. Each thread fills only its own vector and needs no lock.
    std::vector<std::jthread> threads;
    for (auto& ids : made) {
      threads.emplace_back([&ids] {
        ids.reserve(ids_per_thread);
        for (int i = 0; i < ids_per_thread; ++i) ids.push_back(new_unique_id());
      });
    }
  }
  std::set<std::string> ids;
  std::set<std::uint64_t> counters;
  for (const auto& batch : made) {
    for (const auto& id : batch) {
      ids.insert(id);
      counters.insert(parse_id(id).counter);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(thread_count * ids_per_thread));
  // Each id took its own counter value, so the values form one unbroken run.
  ASSERT_EQ(counters.size(), ids.size());
  // With 80000 ids, a run from 5 to 80004 gives 80004 - 5 + 1 = 80000; a skipped value would make
  // the span larger than the set.
  EXPECT_EQ(*counters.rbegin() - *counters.begin() + 1, counters.size());
}

}  // namespace
}  // namespace hub
