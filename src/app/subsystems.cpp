#include "app/subsystems.h"

#include "app/account_commands.h"
#include "app/beta_commands.h"
#include "app/cleanup_commands.h"
#include "app/desktop.h"
#include "app/engine_commands.h"
#include "app/hub_update.h"
#include "app/preferences_commands.h"

namespace hub::app {

void add_all_commands(Dispatcher& dispatcher, Assembly& assembly) {
  add_engine_commands(dispatcher, assembly);
  add_preferences_commands(dispatcher, assembly.app);
  add_desktop_commands(dispatcher, assembly.app);
  add_update_commands(dispatcher, assembly.app);
  add_cleanup_commands(dispatcher, assembly);
  add_account_commands(dispatcher, assembly);
  add_beta_commands(dispatcher, assembly);
}

Result<void> setup_subsystems(Assembly& assembly) {
  App& app = assembly.app;
  register_credentials(app);
  register_vantrel_service(app);
  if (auto states = register_engine_states(app); !states) return states;
  if (auto tray = build_tray(app); !tray) return tray;
  start_engine_worker(app);
  return ok();
}

void run_final_exit(Assembly& assembly) { stop_vantrel_service(assembly.app); }

void stop_background_work(Assembly& assembly) {
  if (assembly.app.install_worker) assembly.app.install_worker->stop();
}

}  // namespace hub::app
