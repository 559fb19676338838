#include "app/helper_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::app {
namespace {

TEST(HelperEntry, TheSwitchFirstWithAPortAndANonceMakesTheHelper) {
  struct Case {
    std::vector<std::string> argv;
    EntryKind kind;
  };
  const Case cases[] = {
      {{"hub"}, EntryKind::hub},
      {{}, EntryKind::hub},
      {{"hub", "--from-login"}, EntryKind::hub},
      {{"hub", "--from-login", "--ostv-vst3-helper", "1", "n"}, EntryKind::hub},
      {{"hub", "--OSTV-VST3-HELPER", "1", "n"}, EntryKind::hub},
      {{"hub", "--ostv-vst3-helper", "4100", "abc"}, EntryKind::helper},
      {{"hub", "--ostv-vst3-helper"}, EntryKind::helper_bad_args},
      {{"hub", "--ostv-vst3-helper", "4100"}, EntryKind::helper_bad_args},
      {{"hub", "--ostv-vst3-helper", "4100", "abc", "extra"}, EntryKind::helper_bad_args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(classify_arguments(c.argv), c.kind);
  }
}

TEST(HelperEntry, TheSharedEntryRunsTheAppOrEndsWithTheHelpersExitCode) {
  EXPECT_EQ(run_helper_entry({"hub", "--from-login"}), std::nullopt);
  EXPECT_EQ(run_helper_entry({"hub", "--ostv-vst3-helper", "4100"}), 1);
  // A port that is no port: the helper session fails at once, without connecting anywhere.
  EXPECT_EQ(run_helper_entry({"hub", "--ostv-vst3-helper", "not-a-port", "abc"}), 1);
}

}  // namespace
}  // namespace hub::app
