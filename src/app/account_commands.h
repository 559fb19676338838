// The accounts' rows of the command table: sign-in with e-mail and password and session renewal.
// Each row is asynchronous: its token request runs on the blocking pool and answers a Session.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// `auth_signin` and `auth_refresh`.
void add_account_commands(Dispatcher& dispatcher, Assembly& assembly);

}  // namespace hub::app
