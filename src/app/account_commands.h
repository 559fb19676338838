// The accounts' rows of the command table: sign-in with e-mail and password or Google, and session renewal.
// Each row is asynchronous: its token request runs on the blocking pool and answers a Session.
#pragma once

#include "app/assembly.h"

namespace hub::app {

// `auth_signin`, `auth_refresh` and `auth_google` (the browser opens through the shell).
void add_account_commands(Dispatcher& dispatcher, Assembly& assembly);

}  // namespace hub::app
