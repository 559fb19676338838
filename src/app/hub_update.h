// The Hub's own update: the commands `get_hub_update`, `check_hub_update` and `install_hub_update`,
// the status setters that change `Updates` and emit `hub-update`, and the bridge to the signed
// self-update facility (platform/shell/updater.h).
//
// Threads: get_hub_update runs on the command thread; the check and the install run on the async
// runtime's worker threads. Lock order: operations lock, (inside the gate) the queue's lock, then the
// `Updates` lock. The `Updates` lock is never held while waiting for the network; `hub-update` is
// emitted while it is held, so the page sees the changes in order.
// It never leaves the status in "checking" or "downloading" after the work has ended, whatever ended it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/shell/updater.h"

namespace hub::app {

inline constexpr std::string_view update_checking_detail = "Checking for Hub updates\u2026";
inline constexpr std::string_view update_current_detail = "Your Hub is up to date.";
inline constexpr std::string_view update_available_detail =
    "A Hub update is ready. Install when plugin activity has finished.";
inline constexpr std::string_view update_check_failed_detail =
    "Could not check for Hub updates. Check your connection and try again.";
inline constexpr std::string_view update_downloading_detail =
    "Downloading and verifying the signed Hub update\u2026";
inline constexpr std::string_view update_installing_detail = "Installing the Hub update\u2026";
inline constexpr std::string_view update_restarting_detail = "Restarting the Hub\u2026";
inline constexpr std::string_view update_state_unavailable_sentence = "Update state unavailable";
inline constexpr std::string_view plugin_operations_busy_sentence = "Plugin operations are busy";
inline constexpr std::string_view check_before_install_sentence = "Check for Hub updates before installing.";

// "Hub update failed. Your plugin installations were not changed. Try again or download the Hub
// installer from {host of the maker's site}."
std::string update_install_failed_detail();

// The facility's settings from the application context: the feed address, the public key, the running
// version, the 30 s check time-out and the test configuration's extra CA file.
shell::UpdaterConfig updater_config(const App& app);

// Builds the facility the commands use. The default is shell::build_updater.
using UpdaterFactory =
    std::function<Result<std::unique_ptr<shell::UpdateFacility>>(shell::UpdaterConfig config)>;

// Places `factory` as the one the commands use for the guard's lifetime. Tests only (a shorter stall
// time-out, a facility that throws); place it while no update runs.
class ScopedUpdaterFactory {
 public:
  explicit ScopedUpdaterFactory(UpdaterFactory factory);
  ~ScopedUpdaterFactory();
  ScopedUpdaterFactory(const ScopedUpdaterFactory&) = delete;
  ScopedUpdaterFactory& operator=(const ScopedUpdaterFactory&) = delete;

 private:
  const UpdaterFactory* previous_;
  UpdaterFactory factory_;
};

// A copy of the current state. A poisoned `Updates` lock is a fatal internal error (throws).
HubUpdateState get_hub_update(App& app);

// Checks the feed (see the detail texts above) and answers the state after the check, or the state
// unchanged while a check or an install runs. Fails only with "Update state unavailable".
Result<HubUpdateState> check_hub_update(App& app);

// Downloads, verifies and starts the pending update. With the real launcher it does not return when
// the installer starts: the process ends. Answers the refusal sentences of its start checks, or the
// install-failure detail after any later failure (the phase is then "error" and `updating` cleared).
Result<void> install_hub_update(App& app);

// The status setters of the install. Each takes the lock, changes its fields, emits `hub-update` and
// releases the lock; none touches `version`, `notes`, `checked_at` or the pending update. A poisoned
// lock throws.
void set_update_downloading(App& app);
void record_update_progress(App& app, std::uint64_t chunk, std::optional<std::uint64_t> total);
void set_update_installing(App& app);
void set_update_restarting(App& app);
void set_update_error(App& app, const std::string& sentence);

// Adds the rows `get_hub_update` (synchronous), `check_hub_update` and `install_hub_update` (worker).
void add_update_commands(Dispatcher& dispatcher, App& app);

}  // namespace hub::app
