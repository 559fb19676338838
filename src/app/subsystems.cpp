#include "app/subsystems.h"

#include "app/account_commands.h"
#include "app/beta_commands.h"
#include "app/cleanup_commands.h"
#include "app/desktop.h"
#include "app/engine_commands.h"
#include "app/hub_update.h"
#include "app/preferences_commands.h"
#include "cleanup/quarantine.h"
#include "core/leftovers.h"
#include "engine/commit_journal.h"
#include "engine/leftovers.h"
#include "platform/os/folders.h"

namespace hub::app {
namespace {

// What a killed Hub left of its own work, settled before anything of this start uses it: the data
// folder is this Hub's alone (its lock is held), and no thread of its own has saved there yet.
void settle_leftovers(const App& app) {
  const LeftoverLog log = standard_error_log();
  // At start a folder that another Hub's transaction holds is left at once; the worker settles a note
  // again before its next job, waiting for the folder.
  engine::settle_pending_commit(app.app_data, log, std::chrono::milliseconds(0));
  settle_interrupted_saves(*app.app_data.dir(),
                           {"settings", "installed", "install-queue", engine::pending_commit_stem}, log);
  engine::settle_plugin_folder_leftovers(app.app_data, log);
  engine::settle_download_folders(os::temp_dir(), log);
  if (auto quarantine = cleanup::quarantine_dir(app.app_data))
    cleanup::settle_interrupted_quarantines(*quarantine, log);
}

}  // namespace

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
  settle_leftovers(app);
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
