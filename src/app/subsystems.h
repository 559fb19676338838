// What each subsystem adds to the assembled application: its rows of the command table, its steps of
// the setup step, and what the final exit stops. The one place that knows every subsystem.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// Adds every command row of the Hub to the table.
void add_all_commands(Dispatcher& dispatcher, Assembly& assembly);

// The setup step's subsystem work, in order: credentials, sensor service, install history and queue,
// tray, install worker. The first error ends it.
Result<void> setup_subsystems(Assembly& assembly);

// The run-event hook's final exit: stops the sensor service.
void run_final_exit(Assembly& assembly);

// Tests and the test bridge only: stops the threads that the product lets end with the process.
void stop_background_work(Assembly& assembly);

}  // namespace hub::app
