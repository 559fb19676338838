/*
 * Keeps one mutex-guarded state and hands out copies of it. Stopping, marking unavailable and
 * placing a reading write the state; a snapshot reads it and judges the age of the latest reading
 * at that moment, so no timer is needed to notice stale readings. The startup check turns a saved
 * setting into the unavailable state.
 */
#include "account/vantrel_service.h"

#include <utility>

namespace hub::account {

json::Value to_json(const VantrelSnapshot& snapshot) {
  json::Value out = json::Value::object();
  out["enabled"] = snapshot.enabled;
  out["supported"] = snapshot.supported;
  out["status"] = snapshot.status;
  out["detail"] = snapshot.detail;
  // The key is present even without readings, as null, so the object has the same five keys in
  // each state.
  out["snapshot"] = snapshot.snapshot ? *snapshot.snapshot : json::Value(nullptr);
  return out;
}

VantrelService::VantrelService(Clock clock) : clock_(std::move(clock)) {}

VantrelSnapshot VantrelService::snapshot() const {
  std::lock_guard lock(mutex_);
  VantrelSnapshot copy{enabled_, supported_, status_, detail_, readings_};
  if (enabled_ && latest_reading_at_) {
    // The clock runs under the mutex, so an injected one must not call back into this service. The
    // cast cuts off fractions: an age of 4.9 seconds counts as 4 and keeps the readings, 5.0
    // counts as 5 and drops them.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *latest_reading_at_);
    if (age.count() >= 5) {
      copy.status = "starting";
      copy.detail = std::string(vantrel_starting_detail);
      copy.snapshot.reset();
    }
  }
  return copy;
}

void VantrelService::stop() {
  std::lock_guard lock(mutex_);
  if (child_) {
    // Taken out of the state first; ending it never waits on a child that will not end.
    std::optional<os::ChildProcess> child = std::exchange(child_, std::nullopt);
    child->end();
  }
  // The supported flag is left as it was; only the switch, the texts and the readings are reset.
  enabled_ = false;
  status_ = "off";
  detail_ = std::string(vantrel_stopped_detail);
  readings_.reset();
  latest_reading_at_.reset();
}

void VantrelService::mark_unavailable() {
  std::lock_guard lock(mutex_);
  status_ = "unavailable";
  detail_ = std::string(vantrel_unavailable_detail);
}

void VantrelService::place_reading_for_test(json::Value readings,
                                            std::chrono::steady_clock::time_point taken_at,
                                            std::optional<os::ChildProcess> child) {
  std::lock_guard lock(mutex_);
  enabled_ = true;
  supported_ = true;
  status_ = "running";
  readings_ = std::move(readings);
  latest_reading_at_ = taken_at;
  // Without a new child, one that is already held stays held.
  if (child) child_ = std::move(child);
}

void vantrel_startup_check(const AppData& app, VantrelService& service) {
  const TextMap settings = load_settings(app);
  const auto found = settings.find("vantrel_enabled");
  // The match is exact: "TRUE" or "1" leaves the service in its initial "off" state.
  if (found != settings.end() && found->second == "true") service.mark_unavailable();
}

}  // namespace hub::account
