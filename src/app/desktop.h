// Desktop integration: the tray icon and its menu, the start minimized after a login start, start at
// login (an XDG autostart entry) and the two desktop-preference commands.
//
// Threads: build_tray and the tray handlers run on the UI thread (the quit item hands its decision to
// the command thread, like a window close); the preference commands run on the command thread.
// set_desktop_preferences holds the operations lock from its first step to its last. Nothing here
// retries a failed desktop facility, and a failed change never leaves settings and login entry apart.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "platform/shell/shell.h"

namespace hub::app {

inline constexpr std::string_view tray_id = "ostrevan-hub";
inline constexpr std::string_view tray_tooltip = "Ostrevan Hub";
inline constexpr std::string_view tray_open_id = "hub-open";
inline constexpr std::string_view tray_updates_id = "hub-updates";
inline constexpr std::string_view tray_quit_id = "hub-quit";
inline constexpr std::string_view tray_open_label = "Open Ostrevan Hub";
inline constexpr std::string_view tray_updates_label = "Check for Hub updates";
inline constexpr std::string_view tray_quit_label = "Quit";
inline constexpr std::string_view tray_unavailable_line =
    "Hub tray unavailable; background window hiding disabled";

inline constexpr std::string_view settings_busy_sentence = "Settings are busy";
inline constexpr std::string_view tray_needed_sentence =
    "Tray icon is unavailable. Keep the Hub window visible.";
inline constexpr std::string_view install_first_sentence =
    "Install the Hub with its setup installer before enabling login startup.";
inline constexpr std::string_view cannot_read_login_prefix = "Cannot read login startup: ";
inline constexpr std::string_view cannot_change_login_prefix = "Cannot change login startup: ";
inline constexpr std::string_view cannot_restore_login_infix = "; could not restore login startup: ";

// The autostart entry's file name: the application identifier plus ".desktop".
std::string login_entry_name();

// `DesktopPreferences`: the answer of both desktop commands.
struct DesktopPreferences {
  bool start_at_login_supported = true;
  bool start_at_login = false;
  bool start_minimized = false;
  bool close_to_tray = false;
  bool tray_available = false;
};

// The record with its keys in order.
json::Value to_json(const DesktopPreferences& preferences);

// The setup step's tray: sets the tray handlers, creates the icon with its three items when the
// context has an icon, stores `tray_available`, writes tray_unavailable_line to standard error when
// the icon could not be created, and hides the window after a `--from-login` start with
// `start_minimized` "true" and a tray. Never fails on this platform (nothing of it can fail but the
// icon, which is not an error). UI thread, once.
Result<void> build_tray(App& app);

// A pick of a tray menu item: `hub-open` shows the window, `hub-updates` shows it and emits
// `hub-check-update`, `hub-quit` runs request_quit on the command thread; other ids do nothing.
// UI thread.
void on_tray_menu_event(App& app, const std::string& id);

// A pointer event on the tray icon: a released left click shows the window; every other event does
// nothing. AppIndicator reports no such events, so on Linux only the headless tray delivers them.
void on_tray_icon_event(App& app, const shell::TrayIconEvent& event);

// Whether the login entry is enabled; an unreadable entry is the facility's sentence.
Result<bool> read_login_startup(App& app);

// Enables (writes the whole entry for the running executable with `--from-login`) or disables
// (deletes the entry; a missing entry fails) start at login.
Result<void> apply_login_startup(App& app, bool enabled);

// The `get_desktop_preferences` command; fails with "Cannot read login startup: " and the reason.
Result<DesktopPreferences> get_desktop_preferences(App& app);

// The `set_desktop_preferences` command (see the sentences above). Under the operations lock.
Result<DesktopPreferences> set_desktop_preferences(App& app, bool start_at_login, bool start_minimized,
                                                   bool close_to_tray);

// Adds the rows `get_desktop_preferences` and `set_desktop_preferences` (both synchronous).
void add_desktop_commands(Dispatcher& dispatcher, App& app);

}  // namespace hub::app
