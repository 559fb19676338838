// The beta rows of the command table: the beta catalog completed with the installed state, and the
// account's beta access grants. Both are asynchronous: their one HTTPS request runs on the blocking pool.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// `get_beta_catalog` and `get_beta_access`.
void add_beta_commands(Dispatcher& dispatcher, Assembly& assembly);

}  // namespace hub::app
