// Hub preferences: the install wizard's default plugin formats and the VanTrel sensor switch, kept in
// settings.json (`default_formats`, the compact JSON text of a list of format names; `vantrel_enabled`,
// "true" or "false"). Reading never fails; saving takes the operations lock, waiting for it, and never
// writes over a settings file it could not read.
//
// Threads: the command thread. Lock order: the operations lock, then the service's mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/vantrel_service.h"
#include "core/interlocks.h"
#include "core/store.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::account {

inline constexpr std::string_view settings_busy_sentence = "Settings are busy";
inline constexpr std::string_view choose_format_sentence = "Choose at least one supported plugin format.";
inline constexpr std::string_view vantrel_refused_sentence = vantrel_unavailable_detail;
inline constexpr std::string_view restore_failed_infix = " Could not restore the previous preferences: ";

// The plugin formats this Hub installs, in their own order.
inline const std::vector<std::string> supported_formats{"vst3"};

// `HubPreferences`: keys in this order: formats, service, au_path (always null here).
struct HubPreferences {
  std::vector<std::string> formats;
  VantrelSnapshot service;
};

json::Value to_json(const HubPreferences& preferences);

// The `get_hub_preferences` command: the supported formats that the saved list names, each once and in
// their own order; all supported formats when it names none or cannot be read as a list of texts.
HubPreferences get_hub_preferences(const AppData& app, const VantrelService& service);

// The `set_hub_preferences` command. Refusals: "Settings are busy" (poisoned lock), "Choose at least
// one supported plugin format." (empty, or a format other than "vst3"), the strict loader's and the
// saver's sentences. Switching the sensor on is refused after the previous settings are saved back:
// "The VanTrel sensor backend currently supports Apple Silicon Macs only.", followed by " Could not
// restore the previous preferences: " and the reason when that save fails too. A save with the switch
// off stops the service and answers the formats as sent (repeats included).
Result<HubPreferences> set_hub_preferences(const AppData& app, OperationsLock& operations_lock,
                                           VantrelService& service, const std::vector<std::string>& formats,
                                           bool vantrel_enabled);

}  // namespace hub::account
