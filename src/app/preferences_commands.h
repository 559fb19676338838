// The hub-preference rows of the command table and the sensor service's steps of the setup step and
// the final exit.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// The rows `get_hub_preferences`, `set_hub_preferences` and `get_vantrel_service` (all synchronous).
void add_preferences_commands(Dispatcher& dispatcher, App& app);

// Registers the sensor service, then runs its start-up check against the saved switch.
void register_vantrel_service(App& app);

// Stops the sensor service, if it was registered (the final exit).
void stop_vantrel_service(App& app);

}  // namespace hub::app
