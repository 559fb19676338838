// The Hub update status that the page shows, and its initial value. The state that guards it
// (`Updates`) and the commands that change it live with the self-update; this file is only the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.h"

namespace hub::app {

inline constexpr std::string_view update_idle_detail = "Check for Hub updates.";

struct HubUpdateState {
  std::string phase;  // idle, checking, current, available, error, downloading, installing, restarting
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> checked_at;
  std::string detail;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// Phase "idle", the running version, detail "Check for Hub updates.", nothing else known.
HubUpdateState initial_update_state();

// The record with its keys in order; absent values as null.
json::Value to_json(const HubUpdateState& state);

// True while the update's own restart is under way: exit requests then pass untested.
inline bool is_update_restarting(const HubUpdateState& state) { return state.phase == "restarting"; }

}  // namespace hub::app
