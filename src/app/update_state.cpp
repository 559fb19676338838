/*
 * Builds the update status as it stands at start and turns it into the JSON that the page
 * receives, where a value not yet known becomes null instead of a missing key.
 */
#include "app/update_state.h"

#include "hub/build_config.h"

namespace hub::app {
namespace {

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

HubUpdateState initial_update_state() {
  HubUpdateState state;
  state.phase = "idle";
  state.current_version = std::string(config::version);
  state.detail = std::string(update_idle_detail);
  return state;
}

json::Value to_json(const HubUpdateState& state) {
  json::Value out = json::Value::object();
  out["phase"] = state.phase;
  out["current_version"] = state.current_version;
  out["version"] = or_null(state.version);
  out["notes"] = or_null(state.notes);
  out["checked_at"] = or_null(state.checked_at);
  out["detail"] = state.detail;
  // Never null: it is 0 before the first download.
  out["downloaded"] = state.downloaded;
  out["total"] = or_null(state.total);
  return out;
}

}  // namespace hub::app
