// The install engine's rows of the command table and its steps of the setup step.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// The queue, location and library rows, and `clear_beta_credentials`.
void add_engine_commands(Dispatcher& dispatcher, Assembly& assembly);

// Registers `Credentials`, empty.
void register_credentials(App& app);

// Registers `Credentials` unless that is done, then loads the install history and registers the queue.
// Fails when the application-data folder is unknown.
Result<void> register_engine_states(App& app);

// Starts the long-lived install worker on the registered queue.
void start_engine_worker(App& app);

}  // namespace hub::app
