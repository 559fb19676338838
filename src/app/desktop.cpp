#include "app/desktop.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "app/window_events.h"
#include "hub/build_config.h"
#include "platform/os/autostart.h"
#include "platform/os/executable.h"

namespace hub::app {
namespace {

constexpr std::string_view from_login = "--from-login";

bool setting_is_true(const TextMap& settings, const std::string& key) {
  const auto found = settings.find(key);
  return found != settings.end() && found->second == "true";
}

const char* text_of(bool value) { return value ? "true" : "false"; }

// Puts the login entry back as it was before this command changed it: its old bytes, or no entry.
// The entry is ours by name, but a user may have turned it off in the desktop's own settings, so the
// old bytes (with their Hidden key) come back, never a fresh entry.
Result<void> restore_login_entry(const std::optional<std::string>& previous) {
  if (previous) return os::write_autostart_entry(login_entry_name(), *previous);
  return os::remove_autostart_entry(login_entry_name());
}

}  // namespace

std::string login_entry_name() { return std::string(config::identifier) + ".desktop"; }

json::Value to_json(const DesktopPreferences& preferences) {
  json::Value out = json::Value::object();
  out["start_at_login_supported"] = preferences.start_at_login_supported;
  out["start_at_login"] = preferences.start_at_login;
  out["start_minimized"] = preferences.start_minimized;
  out["close_to_tray"] = preferences.close_to_tray;
  out["tray_available"] = preferences.tray_available;
  return out;
}

Result<void> build_tray(App& app) {
  app.shell.set_tray_menu_handler([&app](const std::string& id) { on_tray_menu_event(app, id); });
  app.shell.set_tray_icon_handler(
      [&app](const shell::TrayIconEvent& event) { on_tray_icon_event(app, event); });

  shell::TraySettings tray;
  tray.id = std::string(tray_id);
  tray.tooltip = std::string(tray_tooltip);
  tray.items = {{std::string(tray_open_id), std::string(tray_open_label)},
                {std::string(tray_updates_id), std::string(tray_updates_label)},
                {std::string(tray_quit_id), std::string(tray_quit_label)}};
  // Without a default window icon there is no tray at all, and nothing to say about it.
  if (app.context.icon_png.empty()) return ok();
  tray.icon_png = app.context.icon_png;

  const bool created = app.shell.create_tray(tray);
  app.desktop.set_tray_available(created);
  if (!created) std::cerr << tray_unavailable_line << '\n';

  const bool login_start = std::find(app.args.begin(), app.args.end(), from_login) != app.args.end();
  if (login_start && created && setting_is_true(load_settings(app.app_data), "start_minimized")) {
    app.shell.hide_window();
  }
  return ok();
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == tray_open_id) {
    show_main_window(app);
  } else if (id == tray_updates_id) {
    show_main_window(app);
    app.emit("hub-check-update", json::Value(nullptr));
  } else if (id == tray_quit_id) {
    // The quit decision waits behind the commands already sent, like a window close.
    app.commands.post([&app] { request_quit(app); });
  }
}

void on_tray_icon_event(App& app, const shell::TrayIconEvent& event) {
  using Event = shell::TrayIconEvent;
  if (event.kind == Event::Kind::click && event.button == Event::Button::left &&
      event.state == Event::State::released) {
    show_main_window(app);
  }
}

Result<bool> read_login_startup(App& /*app*/) { return os::autostart_enabled(login_entry_name()); }

// The executable that start at login names and whose `uninstall` file it looks for: the running one,
// unless the test bridge named another.
Result<std::filesystem::path> login_executable(const App& app) {
  if (app.login_executable) return *app.login_executable;
  return os::running_executable();
}

Result<void> apply_login_startup(App& app, bool enabled) {
  if (!enabled) return os::remove_autostart_entry(login_entry_name());
  auto executable = login_executable(app);
  if (!executable) return executable.failure();
  return os::write_autostart_entry(
      login_entry_name(),
      os::autostart_entry_text(app.context.identity.product_name, *executable, from_login));
}

Result<DesktopPreferences> get_desktop_preferences(App& app) {
  const TextMap settings = load_settings(app.app_data);
  auto login = read_login_startup(app);
  if (!login) return fail(std::string(cannot_read_login_prefix) + login.error());
  DesktopPreferences preferences;
  preferences.start_at_login = *login;
  preferences.start_minimized = setting_is_true(settings, "start_minimized");
  preferences.close_to_tray = setting_is_true(settings, "close_to_tray");
  preferences.tray_available = app.desktop.tray_available();
  return preferences;
}

Result<DesktopPreferences> set_desktop_preferences(App& app, bool start_at_login, bool start_minimized,
                                                   bool close_to_tray) {
  auto lock = app.operations_lock.take();
  if (!lock) return fail(std::string(settings_busy_sentence));

  if ((start_minimized || close_to_tray) && !app.desktop.tray_available()) {
    return fail(std::string(tray_needed_sentence));
  }
  // The entry's bytes before any change: what a failed save puts back.
  auto previous_entry = os::read_autostart_entry(login_entry_name());
  if (!previous_entry) return previous_entry.failure();
  const bool login_now = previous_entry->has_value() && os::autostart_text_enabled(**previous_entry);

  if (start_at_login && !login_now) {
    auto executable = login_executable(app);
    if (!executable) return executable.failure();
    if (!os::has_uninstall_file(*executable)) return fail(std::string(install_first_sentence));
  }

  const bool login_changes = start_at_login != login_now;
  if (login_changes) {
    if (auto applied = apply_login_startup(app, start_at_login); !applied) {
      return fail(std::string(cannot_change_login_prefix) + applied.error());
    }
  }

  Result<void> saved = [&]() -> Result<void> {
    auto settings = load_settings_for_change(app.app_data, "desktop preferences");
    if (!settings) return settings.failure();
    (*settings)["start_minimized"] = text_of(start_minimized);
    (*settings)["close_to_tray"] = text_of(close_to_tray);
    return save_settings(app.app_data, *settings);
  }();
  if (!saved) {
    // NOTE: only a change that this command made is undone; an unchanged login state is left alone,
    // so a failed save never deletes an entry that this command did not create.
    std::string answer = saved.error();
    if (login_changes) {
      if (auto restored = restore_login_entry(*previous_entry); !restored) {
        answer += std::string(cannot_restore_login_infix) + restored.error();
      }
    }
    return fail(std::move(answer));
  }
  return get_desktop_preferences(app);
}

void add_desktop_commands(Dispatcher& dispatcher, App& app) {
  dispatcher.add(Command{"get_desktop_preferences", CommandKind::sync, [&app](const Args&) -> Result<Json> {
                           auto preferences = get_desktop_preferences(app);
                           if (!preferences) return preferences.failure();
                           return to_json(*preferences);
                         }});
  dispatcher.add(Command{
      "set_desktop_preferences", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
        auto start_at_login = args.boolean("startAtLogin");
        if (!start_at_login) return start_at_login.failure();
        auto start_minimized = args.boolean("startMinimized");
        if (!start_minimized) return start_minimized.failure();
        auto close_to_tray = args.boolean("closeToTray");
        if (!close_to_tray) return close_to_tray.failure();
        auto preferences = set_desktop_preferences(app, *start_at_login, *start_minimized, *close_to_tray);
        if (!preferences) return preferences.failure();
        return to_json(*preferences);
      }});
}

}  // namespace hub::app
