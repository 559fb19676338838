/*
 * Exposes the install queue, install locations and plugin list as page commands, and sets up the
 * state behind them. The rows capture only `app` and build their contexts anew at each call, so
 * they can be added before that state exists. register_engine_states must have succeeded before a
 * queue command or a change of location runs, and before start_engine_worker. The worker is given
 * the same queue and credentials that the commands use, which is how enqueued jobs reach it.
 */
#include "app/engine_commands.h"

#include "account/beta_road.h"
#include "elevated/batch_client.h"
#include "engine/catalog.h"
#include "engine/location_commands.h"
#include "platform/os/opener.h"

namespace hub::app {
namespace {

constexpr std::string_view requests_type = "a list of install requests";

// Dereferences the queue and the credentials, so both must be registered by the time a command
// calls this.
engine::QueueContext queue_context(App& app) {
  return engine::QueueContext{app.app_data,        *app.queue,  *app.credentials,
                              app.operations_lock, app.desktop, app.event_sink()};
}

// Needs the queue as well, though not the credentials: changing the install location takes both
// the queue and the operations lock.
engine::LocationContext location_context(App& app) {
  return engine::LocationContext{app.app_data, *app.queue, app.operations_lock};
}

Result<Json> snapshot_answer(const Result<engine::Snapshot>& snapshot) {
  if (!snapshot) return snapshot.failure();
  return engine::to_json(*snapshot);
}

// Serves the location records, whose to_json overload is picked by type. A failure is returned
// before the record is touched.
template <class T>
Result<Json> record_answer(const Result<T>& record) {
  if (!record) return record.failure();
  return engine::to_json(*record);
}

Result<Json> null_answer(const Result<void>& outcome) {
  if (!outcome) return outcome.failure();
  return Json(nullptr);
}

// Checks in two stages: `raw` fails only when the key is missing, and the engine's reader then
// judges the shape. Its reason ends up in brackets, as in: expected a list of install requests
// (reason).
Result<std::vector<engine::Request>> read_requests(const Args& args) {
  auto raw = args.raw("requests", requests_type);
  if (!raw) return raw.failure();
  auto requests = engine::read_requests(*raw);
  if (!requests) return args.invalid("requests", requests_type, requests.error());
  return requests;
}

// All of these rows are synchronous, so they run one at a time on the command thread, in the order
// the page sent them.
void add_queue_commands(Dispatcher& table, App& app) {
  table.add({"get_install_queue", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               return engine::to_json(engine::get_install_queue(queue_context(app)));
             }});
  table.add({"enqueue_install_jobs", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
               // Both arguments are read before the engine is called, so a bad token leaves the
               // queue as it was. A missing or null token is accepted and passed on as none.
               auto requests = read_requests(args);
               if (!requests) return requests.failure();
               auto token = args.optional_text("token");
               if (!token) return token.failure();
               return snapshot_answer(engine::enqueue_install_jobs(queue_context(app), *requests, *token));
             }});
  table.add({"cancel_pending_installs", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               return snapshot_answer(engine::cancel_pending_installs(queue_context(app)));
             }});
  table.add({"retry_failed_installs", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
               auto token = args.optional_text("token");
               if (!token) return token.failure();
               return snapshot_answer(engine::retry_failed_installs(queue_context(app), *token));
             }});
  table.add({"clear_install_history", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               return snapshot_answer(engine::clear_install_history(queue_context(app)));
             }});
  table.add({"clear_beta_credentials", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               // Clears the contents of the shared store and leaves the store itself in place, so
               // the worker and later commands go on using the same object.
               engine::clear_beta_credentials(*app.credentials);
               return Json(nullptr);
             }});
}

void add_location_commands(Dispatcher& table, App& app) {
  // Through the shell, so that the headless shell of the tests records instead of starting a file manager.
  const engine::FolderOpener open_folder = [&app](const std::string& folder) {
    return app.shell.open_folder(folder);
  };
  table.add({"get_install_location", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               return engine::to_json(engine::get_install_location(app.app_data));
             }});
  table.add({"set_install_location", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
               auto path = args.text("path");
               if (!path) return path.failure();
               return record_answer(engine::set_install_location(location_context(app), *path));
             }});
  table.add({"reset_install_location", CommandKind::sync, [&app](const Args&) -> Result<Json> {
               return record_answer(engine::reset_install_location(location_context(app)));
             }});
  // Runs on the blocking pool because the dialog stays open as long as the user likes; on the
  // command thread it would hold up every synchronous command behind it.
  table.add({"pick_install_location", CommandKind::async_blocking, [&app](const Args&) -> Result<Json> {
               auto picked = engine::pick_install_location(location_context(app),
                                                           [&app] { return app.shell.pick_folder(""); });
               if (!picked) return picked.failure();
               // Three outcomes reach the page: a failure, the new location record, or null when
               // there is no location to report.
               return picked->has_value() ? engine::to_json(**picked) : Json(nullptr);
             }});
  // `open_folder` is a local of this function, so the row keeps its own copy; a reference would
  // dangle once registration is over.
  table.add({"open_install_location", CommandKind::sync, [&app, open_folder](const Args&) -> Result<Json> {
               return null_answer(engine::open_install_location(app.app_data, open_folder));
             }});
  table.add({"get_plugin_install_location", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
               auto slug = args.text("slug");
               if (!slug) return slug.failure();
               return record_answer(engine::get_plugin_install_location(app.app_data, *slug));
             }});
  table.add(
      {"open_plugin_location", CommandKind::sync, [&app, open_folder](const Args& args) -> Result<Json> {
         auto slug = args.text("slug");
         if (!slug) return slug.failure();
         return null_answer(engine::open_plugin_location(app.app_data, *slug, open_folder));
       }});
}

void add_library_command(Dispatcher& table, App& app) {
  // Also on the blocking pool, so listing the plugins does not delay the synchronous commands.
  table.add({"list_plugins", CommandKind::async_blocking,
             [&app](const Args&) -> Result<Json> { return engine::list_plugins_command(app.app_data); }});
}

}  // namespace

void add_engine_commands(Dispatcher& dispatcher, Assembly& assembly) {
  App& app = assembly.app;
  add_queue_commands(dispatcher, app);
  add_location_commands(dispatcher, app);
  add_library_command(dispatcher, app);
}

void register_credentials(App& app) { app.credentials = std::make_shared<engine::Credentials>(); }

Result<void> register_engine_states(App& app) {
  // Credentials registered earlier are kept: a second store would cut off whoever already holds
  // the first one.
  if (!app.credentials) register_credentials(app);
  // Checked before anything is loaded. On failure the queue and `has_active_jobs` stay unset, and
  // only the credentials have been registered.
  const auto path = engine::install_queue_path(app.app_data);
  if (!path) return fail("can't find the app data folder");
  app.queue = engine::load_history(*path);
  // Captures the queue pointer, not `app`, so the answer is about the queue loaded here. Until
  // this line runs, plugin cleanup takes an unset function to mean that no job is active.
  app.has_active_jobs = [queue = app.queue] { return engine::has_active_jobs(*queue); };
  return ok();
}

// Call after register_engine_states, since the queue and credentials are handed over as they
// stand.
void start_engine_worker(App& app) {
  engine::WorkerContext context{app.app_data,
                                app.queue,
                                app.credentials,
                                app.event_sink(),
                                elevated::make_queue_batch(app.app_data),
                                std::make_unique<account::BetaRoad>(),
                                {}};
  // The context is moved because it carries the beta road, which has a single owner; from here on
  // that is the worker.
  app.install_worker = engine::start_install_worker(std::move(context));
}

}  // namespace hub::app
