#include "app/subsystems.h"

namespace hub::app {

void add_all_commands(Dispatcher& /*dispatcher*/, Assembly& /*assembly*/) {}

Result<void> setup_subsystems(Assembly& /*assembly*/) { return ok(); }

void run_final_exit(Assembly& /*assembly*/) {}

void stop_background_work(Assembly& /*assembly*/) {}

}  // namespace hub::app
