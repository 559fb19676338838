/*
 * Decides whether closing the window or asking to exit hides the Hub, ends it or is refused. Both
 * events are posted to the command thread, where the gate is tested before the UI loop is told to
 * end.
 */
#include "app/window_events.h"

namespace hub::app {
namespace {

// A missing key counts as false, as does any spelling other than "true".
bool setting_is_true(const TextMap& settings, const std::string& key) {
  const auto found = settings.find(key);
  return found != settings.end() && found->second == "true";
}

void refuse_quit(App& app, const std::string& sentence) {
  show_main_window(app);
  app.emit("desktop-warning", json::Value(sentence));
}

// On the command thread: the gate passed, so nothing further may run; then the UI loop ends.
void exit_now(App& app) {
  app.commands.stop_accepting();
  app.shell.exit(0);
}

bool update_restarting(App& app) {
  auto updates = app.updates.take();
  // A poisoned update state cannot be restarting: the restart never began.
  return updates && is_update_restarting((*updates)->state);
}

}  // namespace

std::optional<std::string> quit_update_gate(const App& app) {
  if (app.desktop.updating()) return std::string(wait_for_update_sentence);
  // An unset callback counts as no active jobs.
  if (app.has_active_jobs && app.has_active_jobs()) return std::string(wait_for_plugins_sentence);
  return std::nullopt;
}

void show_main_window(App& app) {
  app.shell.show_window();
  app.shell.unminimize_window();
  app.shell.focus_window();
}

void request_quit(App& app) {
  if (auto refusal = quit_update_gate(app)) {
    refuse_quit(app, *refusal);
    return;
  }
  exit_now(app);
}

void on_window_event(App& app) {
  app.commands.post([&app] {
    // Without a tray the window is not hidden, since no icon could bring it back; the close
    // becomes a quit request.
    const bool hide =
        setting_is_true(load_settings(app.app_data), "close_to_tray") && app.desktop.tray_available();
    if (hide) {
      app.shell.hide_window();
      return;
    }
    request_quit(app);
  });
}

void on_exit_requested(App& app) {
  app.commands.post([&app] {
    // Tested before the gate, which would refuse while `updating` is set.
    if (update_restarting(app)) {
      exit_now(app);
      return;
    }
    request_quit(app);
  });
}

}  // namespace hub::app
