#include "app/subsystems.h"

#include "app/account_commands.h"
#include "app/cleanup_commands.h"
#include "app/desktop.h"
#include "app/engine_commands.h"
#include "app/hub_update.h"

namespace hub::app {

void add_all_commands(Dispatcher& dispatcher, Assembly& assembly) {
  add_engine_commands(dispatcher, assembly);
  add_desktop_commands(dispatcher, assembly.app);
  add_update_commands(dispatcher, assembly.app);
  add_cleanup_commands(dispatcher, assembly);
  add_account_commands(dispatcher, assembly);
}

Result<void> setup_subsystems(Assembly& assembly) {
  App& app = assembly.app;
  if (auto states = register_engine_states(app); !states) return states;
  if (auto tray = build_tray(app); !tray) return tray;
  start_engine_worker(app);
  return ok();
}

void run_final_exit(Assembly& /*assembly*/) {}

void stop_background_work(Assembly& assembly) {
  if (assembly.app.install_worker) assembly.app.install_worker->stop();
}

}  // namespace hub::app
