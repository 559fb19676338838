#include "account/hub_preferences.h"

#include <algorithm>

namespace hub::account {

namespace {

// The saved list as texts; an absent key or anything but a JSON list of texts is an empty list.
std::vector<std::string> saved_formats(const TextMap& settings) {
  const auto found = settings.find("default_formats");
  if (found == settings.end()) return {};
  auto parsed = json::parse(found->second);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> formats;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return {};
    formats.push_back(entry.get<std::string>());
  }
  return formats;
}

}  // namespace

json::Value to_json(const HubPreferences& preferences) {
  json::Value out = json::Value::object();
  out["formats"] = preferences.formats;
  out["service"] = to_json(preferences.service);
  out["au_path"] = nullptr;
  return out;
}

HubPreferences get_hub_preferences(const AppData& app, const VantrelService& service) {
  const std::vector<std::string> saved = saved_formats(load_settings(app));
  HubPreferences preferences;
  for (const auto& format : supported_formats) {
    if (std::find(saved.begin(), saved.end(), format) != saved.end()) preferences.formats.push_back(format);
  }
  if (preferences.formats.empty()) preferences.formats = supported_formats;
  preferences.service = service.snapshot();
  return preferences;
}

Result<HubPreferences> set_hub_preferences(const AppData& app, OperationsLock& operations_lock,
                                           VantrelService& service, const std::vector<std::string>& formats,
                                           bool vantrel_enabled) {
  auto lock = operations_lock.take();
  if (!lock) return fail(std::string(settings_busy_sentence));

  const bool all_supported = std::all_of(formats.begin(), formats.end(), [](const std::string& format) {
    return std::find(supported_formats.begin(), supported_formats.end(), format) != supported_formats.end();
  });
  if (formats.empty() || !all_supported) return fail(std::string(choose_format_sentence));

  // NOTE: the strict loader: a settings file that cannot be read is refused, never replaced by a map
  // that would lose the install folder and the desktop keys.
  auto kept = load_settings_for_change(app, "hub preferences");
  if (!kept) return kept.failure();
  TextMap settings = *kept;
  auto formats_text = json::dump_compact(json::Value(formats));
  if (!formats_text) return formats_text.failure();
  settings["default_formats"] = *formats_text;
  settings["vantrel_enabled"] = vantrel_enabled ? "true" : "false";
  if (auto saved = save_settings(app, settings); !saved) return saved.failure();

  if (!vantrel_enabled) {
    service.stop();
    return HubPreferences{formats, service.snapshot()};
  }
  // The switch cannot be turned on here: the whole save is undone.
  if (auto restored = save_settings(app, *kept); !restored) {
    return fail(std::string(vantrel_refused_sentence) + std::string(restore_failed_infix) + restored.error());
  }
  return fail(std::string(vantrel_refused_sentence));
}

}  // namespace hub::account
