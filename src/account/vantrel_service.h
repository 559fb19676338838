// The VanTrel sensor service: the Hub's side of a sensor back end that supplies hardware readings for
// the maker's VanTrel product. That back end exists only for another platform, so here the service
// never starts one and only reports why; the state machine, the staleness rule and the child owner are
// still real so that a back end can be added without touching the callers.
//
// Threads: any. The service's mutex is held only for a few field copies and for ending a child; no
// other lock is taken under it (the operations lock, when held, is always taken first).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/store.h"
#include "platform/json/json.h"
#include "platform/os/child_process.h"

namespace hub::account {

inline constexpr std::string_view vantrel_initial_detail =
    "Off. The sensor backend currently supports Apple Silicon Macs only.";
inline constexpr std::string_view vantrel_unavailable_detail =
    "The VanTrel sensor backend currently supports Apple Silicon Macs only.";
inline constexpr std::string_view vantrel_stopped_detail = "Off. No sensors are being read.";
inline constexpr std::string_view vantrel_starting_detail = "Waiting for fresh sensor measurements.";

// `VantrelSnapshot`: what the page sees of the service.
struct VantrelSnapshot {
  bool enabled = false;
  bool supported = false;
  std::string status;
  std::string detail;
  std::optional<json::Value> snapshot;
};

// Keys in this order: enabled, supported, status, detail, snapshot (the readings or null).
json::Value to_json(const VantrelSnapshot& snapshot);

// `VantrelService`: the one service state, shared by handle between the commands and the exit hook.
class VantrelService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `vantrel_service_new`: "off" with the initial detail, nothing enabled or supported. The clock is
  // the monotonic clock unless a test injects one.
  explicit VantrelService(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // `vantrel_snapshot`: a copy of the visible fields. An enabled service whose latest reading is five
  // whole seconds old or more reads "starting" without readings; the stored state is not changed.
  VantrelSnapshot snapshot() const;

  // `vantrel_stop`: ends and reaps a held back-end child (failures ignored), then "off" with
  // "Off. No sensors are being read.", not enabled, no readings.
  void stop();

  // Marks the service "unavailable" (the saved switch was on at start); `enabled` stays false.
  void mark_unavailable();

  // Tests only: what a running back end would have left: enabled, supported, these readings taken at
  // `taken_at`, and optionally the back end's child.
  void place_reading_for_test(json::Value readings, std::chrono::steady_clock::time_point taken_at,
                              std::optional<os::ChildProcess> child = std::nullopt);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::optional<os::ChildProcess> child_;
  std::string status_ = "off";
  std::string detail_ = std::string(vantrel_initial_detail);
  std::optional<json::Value> readings_;
  bool enabled_ = false;
  bool supported_ = false;
  std::optional<std::chrono::steady_clock::time_point> latest_reading_at_;
};

// `vantrel_startup_check`: when the saved `vantrel_enabled` is exactly "true", the service reports
// "unavailable"; the setting stays as saved. Any other value, or none, changes nothing.
void vantrel_startup_check(const AppData& app, VantrelService& service);

}  // namespace hub::account
