// Plugin cleanup's rows of the command table, and the wiring of cleanup to the elevated installer's
// one-operation sessions (cleanup cannot call them itself: the elevated library links cleanup).
#pragma once

#include "app/assembly.h"
#include "cleanup/quarantine.h"
#include "elevated/batch_client.h"

namespace hub::app {

// The four asynchronous rows: scan_plugin_cleanup, quarantine_plugin_copy, restore_plugin_copy and
// reveal_cleanup_copy.
void add_cleanup_commands(Dispatcher& dispatcher, Assembly& assembly);

// remove_system_copy and restore_system_copy (warnings dropped) and their up-front check, with `config`.
cleanup::SystemCopies elevated_system_copies(const elevated::BatchClientConfig& config = {});

}  // namespace hub::app
