#include "platform/os/system.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/os/file_io.h"
#include "support/temp_dir.h"

namespace hub::os {
namespace {

// The soft limit of open files goes up to the hard one, as the Hub does at its start.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64 || saved.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit to raise to";
  rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_EQ(open_file_limit(), saved.rlim_max / 2);
  const std::error_code error = raise_open_file_limit();
  const std::size_t raised = open_file_limit();
  // Already at the hard limit: nothing to do.
  const std::error_code again = raise_open_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(raised, saved.rlim_max);
  EXPECT_FALSE(again) << again.message();
}

TEST(OpenFiles, TheCountFollowsTheDescriptorsOpen) {
  const test::TempDir dir;
  const auto before = open_descriptor_count();
  ASSERT_TRUE(before.ok()) << before.error.message();
  {
    auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(open_descriptor_count().value, before.value + 1);
  }
  EXPECT_EQ(open_descriptor_count().value, before.value);
}

}  // namespace
}  // namespace hub::os
