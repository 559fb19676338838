/*
 * Checks how the command line decides whether the process becomes the app or the helper, and which
 * exit code a malformed helper call gives.
 */
#include "app/helper_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::app {
namespace {

TEST(HelperEntry, TheSwitchFirstWithTheSocketAloneMakesTheHelper) {
  struct Case {
    std::vector<std::string> argv;
    EntryKind kind;
  };
  // The switch counts only directly after the program name and in its exact case. One argument
  // must follow: none, two or three give helper_bad_args, not the app.
  const Case cases[] = {
      {{"hub"}, EntryKind::hub},
      {{}, EntryKind::hub},
      {{"hub", "--from-login"}, EntryKind::hub},
      {{"hub", "--from-login", "--ostv-vst3-helper", "1", "n"}, EntryKind::hub},
      {{"hub", "--OSTV-VST3-HELPER", "1", "n"}, EntryKind::hub},
      {{"hub", "--ostv-vst3-helper", "/run/user/1000/ostvhub-helper-1/helper.sock"}, EntryKind::helper},
      {{"hub", "--ostv-vst3-helper"}, EntryKind::helper_bad_args},
      // The old form, a port and a nonce: the nonce must never be on a command line.
      {{"hub", "--ostv-vst3-helper", "4100", "abc"}, EntryKind::helper_bad_args},
      {{"hub", "--ostv-vst3-helper", "/run/s/helper.sock", "abc", "extra"}, EntryKind::helper_bad_args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(classify_arguments(c.argv), c.kind);
  }
}

TEST(HelperEntry, TheSharedEntryRunsTheAppOrEndsWithTheHelpersExitCode) {
  // An empty optional tells the caller to go on and run the app; a number is the exit code to end
  // with.
  EXPECT_EQ(run_helper_entry({"hub", "--from-login"}), std::nullopt);
  EXPECT_EQ(run_helper_entry({"hub", "--ostv-vst3-helper", "4100", "abc"}), 1);
  EXPECT_EQ(run_helper_entry({"hub", "--ostv-vst3-helper"}), 1);
}

}  // namespace
}  // namespace hub::app
