#include "core/overrides.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/kill_points.h"
#include "hub/build_config.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

TEST(Overrides, SiteOriginComesFromTheEnvironmentOnlyInTheTestConfiguration) {
  ::setenv("OSTREVAN_HUB_SITE", "https://127.0.0.1:8443/", 1);
  if constexpr (config::test_configuration) {
    EXPECT_EQ(site_origin(), "https://127.0.0.1:8443");
  } else {
    EXPECT_EQ(site_origin(), config::site_origin);
  }
  ::setenv("OSTREVAN_HUB_SITE", "", 1);
  EXPECT_EQ(site_origin(), config::site_origin);
  ::unsetenv("OSTREVAN_HUB_SITE");
  EXPECT_FALSE(test_override("OSTREVAN_HUB_SITE").has_value());
}

// The crash tests' kill points: a process with the step armed ends by SIGKILL exactly there, any other
// step passes, and outside the test configuration nothing is armed at all.
TEST(KillPoints, OnlyTheArmedStepKillsTheProcess) {
  ::setenv("OSTREVAN_HUB_KILL_AT", "after-activation", 1);
  kill_points::reach(kill_points::after_backup);
  if constexpr (config::test_configuration) {
    EXPECT_EQ(kill_step(), "after-activation");
    EXPECT_EXIT(kill_points::reach(kill_points::after_activation), testing::KilledBySignal(SIGKILL), "");
  } else {
    EXPECT_FALSE(kill_step().has_value());
    kill_points::reach(kill_points::after_activation);
  }
  ::unsetenv("OSTREVAN_HUB_KILL_AT");
  kill_points::reach(kill_points::after_activation);
}

TEST(KillPoints, HalfwayThroughATreeKillsAtItsMiddleEntry) {
  test::TempDir tree;
  for (int i = 0; i < 5; ++i) std::ofstream(tree / ("file-" + std::to_string(i))) << i;
  // Six entries with the root: the third removal is the halfway one.
  ::setenv("OSTREVAN_HUB_KILL_AT", "backup-delete-halfway", 1);
  const auto remove_some = [&tree](int count) {
    kill_points::HalfwayThrough halfway(kill_points::backup_delete_halfway, tree.path());
    for (int i = 0; i < count; ++i) halfway.removed();
  };
  remove_some(2);
  if constexpr (config::test_configuration) {
    EXPECT_EXIT(remove_some(3), testing::KilledBySignal(SIGKILL), "");
  }
  ::unsetenv("OSTREVAN_HUB_KILL_AT");
  remove_some(6);
}

}  // namespace
}  // namespace hub
