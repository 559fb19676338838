// The quit/update interlock and the window's close and exit handling.
// Every decision runs on the command thread, queued behind the page's calls already sent, so no command
// can start a job that an exit then cuts off. When the gate passes there, the command thread stops
// taking calls and only then tells the UI loop to exit. A refusal shows the window and emits
// `desktop-warning`. Nothing here blocks the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace hub::app {

inline constexpr std::string_view wait_for_update_sentence = "Wait for the Hub update to finish.";
inline constexpr std::string_view wait_for_plugins_sentence =
    "Wait for plugin activity to finish before quitting or updating the Hub.";

// None when quitting or installing a Hub update may go ahead, else the refusal sentence. Takes no lock
// of its own; the queue test is skipped until the queue is registered.
std::optional<std::string> quit_update_gate(const App& app);

// Shows, unminimises and focuses the window `main`; failures are ignored. Any thread.
void show_main_window(App& app);

// On the command thread: exits with code 0 when the gate passes, else shows the window and emits
// `desktop-warning`.
void request_quit(App& app);

// The window's close request (always prevented): hide to the tray when `close_to_tray` is "true" and a
// tray exists, else request_quit. Queued onto the command thread. UI thread.
void on_window_event(App& app);

// A platform exit request: passes untested during the update's own restart, else runs the gate like
// request_quit. Queued onto the command thread. UI thread.
void on_exit_requested(App& app);

}  // namespace hub::app
