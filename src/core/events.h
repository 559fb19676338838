// How a subsystem below the application shell tells the page something: a named event with a JSON
// payload. The assembly binds it to the shell; tests bind it to a recorder. Callable from any thread,
// never while holding the install queue's lock; sending failures are ignored.
#pragma once

#include <functional>
#include <string_view>

#include "platform/json/json.h"

namespace hub {

using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

}  // namespace hub
