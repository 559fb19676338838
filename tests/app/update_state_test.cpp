/*
 * Checks the update state's first value and its JSON text, then which phase names count as
 * restarting.
 */
#include "app/update_state.h"

#include <gtest/gtest.h>

namespace hub::app {
namespace {

TEST(UpdateState, InitialStateIsWrittenWithEveryKeyInOrder) {
  const auto state = initial_update_state();
  EXPECT_FALSE(is_update_restarting(state));
  // Compared as text, so key order matters and unset fields must appear as null.
  EXPECT_EQ(to_json(state).dump(),
            R"({"phase":"idle","current_version":"0.3.7","version":null,"notes":null,"checked_at":null,)"
            R"("detail":"Check for Hub updates.","downloaded":0,"total":null})");
}

TEST(UpdateState, OnlyTheRestartingPhaseLetsExitRequestsPass) {
  for (const char* phase :
       {"idle", "checking", "current", "available", "error", "downloading", "installing"}) {
    // A fresh state each round leaves the phase as the only difference.
    auto state = initial_update_state();
    state.phase = phase;
    EXPECT_FALSE(is_update_restarting(state)) << phase;
  }
  auto state = initial_update_state();
  state.phase = "restarting";
  EXPECT_TRUE(is_update_restarting(state));
}

}  // namespace
}  // namespace hub::app
