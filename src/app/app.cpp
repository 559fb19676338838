/*
 * Sends page events through the shell as compact JSON; a payload that cannot be written sends
 * nothing.
 */
#include "app/app.h"

namespace hub::app {

void App::emit(std::string_view event, const json::Value& payload) const {
  auto text = json::dump_compact(payload);
  if (text) shell.emit(event, std::move(*text));
}

EventSink App::event_sink() const {
  // The sink keeps a bare pointer, so it must not outlive this App.
  return [this](std::string_view event, const json::Value& payload) { emit(event, payload); };
}

}  // namespace hub::app
