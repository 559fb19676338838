/*
 * Binds four page commands to the cleanup functions and lends cleanup the elevated calls for
 * system copies. The rows share one context, built at registration, and run on the blocking pool.
 * A row reads whatever arguments it takes, stops at the first bad one, calls its cleanup function
 * and answers with JSON or the failure. The check, remove and restore callbacks in the context are
 * how cleanup reaches the elevated library.
 */
#include "app/cleanup_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "cleanup/commands.h"

namespace hub::app {
namespace {

namespace fs = std::filesystem;

// Success has no value to report, so the page gets JSON null; a failure passes through unchanged.
Result<Json> null_answer(const Result<void>& outcome) {
  if (!outcome) return outcome.failure();
  return Json(nullptr);
}

// Drops the success value of an elevated call, since the cleanup callbacks can only report done or
// failed. The failure is kept, so a refused removal still reaches the page.
template <class T>
Result<void> without_warnings(const Result<T>& outcome) {
  if (!outcome) return outcome.failure();
  return ok();
}

}  // namespace

// The remove and restore callbacks capture `config` by value: they outlive this call, and the
// default argument is a temporary that a captured reference would leave dangling.
cleanup::SystemCopies elevated_system_copies(const elevated::BatchClientConfig& config) {
  return cleanup::SystemCopies{
      .check = [](std::string_view slug,
                  const fs::path& bundle) { return elevated::check_system_copy(slug, bundle); },
      .remove =
          [config](std::string_view slug, const fs::path& bundle, const fs::path& backup,
                   const std::string& expected, const fs::path& retained) {
            return without_warnings(
                elevated::remove_system_copy(slug, bundle, backup, expected, retained, config));
          },
      .restore =
          [config](std::string_view slug, const fs::path& staged, const fs::path& destination,
                   const std::string& expected) {
            return without_warnings(
                elevated::restore_system_copy(slug, staged, destination, expected, config));
          },
  };
}

void add_cleanup_commands(Dispatcher& dispatcher, Assembly& assembly) {
  App& app = assembly.app;
  // Each row's lambda holds a share of the context, which keeps it alive after this function
  // returns. Its callbacks refer to `app` itself, so `app` must outlive the rows.
  auto context = std::make_shared<cleanup::CleanupContext>(cleanup::CleanupContext{
      .app = app.app_data,
      .lock = app.operations_lock,
      .desktop = app.desktop,
      // The queue is registered by the setup step; before it, nothing can be active.
      .has_active_jobs = [&app] { return app.has_active_jobs && app.has_active_jobs(); },
      .system = elevated_system_copies(),
      .reveal = [&app](const std::string& path) { return app.shell.reveal_item(path); },
  });
  dispatcher.add({"scan_plugin_cleanup", CommandKind::async_blocking, [context](const Args&) -> Result<Json> {
                    auto scan = cleanup::scan_plugin_cleanup(*context);
                    if (!scan) return scan.failure();
                    return cleanup::to_json(*scan);
                  }});
  dispatcher.add(
      {"quarantine_plugin_copy", CommandKind::async_blocking, [context](const Args& args) -> Result<Json> {
         auto id = args.text("id");
         if (!id) return id.failure();
         auto keep_id = args.text("keepId");
         if (!keep_id) return keep_id.failure();
         auto fingerprint = args.text("fingerprint");
         if (!fingerprint) return fingerprint.failure();
         // A missing `dawClosed` is refused, not read as false. The value is only passed on; what
         // false means is decided by the cleanup function.
         auto daw_closed = args.boolean("dawClosed");
         if (!daw_closed) return daw_closed.failure();
         auto backup = cleanup::quarantine_plugin_copy(*context, *id, *keep_id, *fingerprint, *daw_closed);
         if (!backup) return backup.failure();
         return cleanup::to_json(*backup);
       }});
  dispatcher.add(
      {"restore_plugin_copy", CommandKind::async_blocking, [context](const Args& args) -> Result<Json> {
         auto id = args.text("id");
         if (!id) return id.failure();
         auto daw_closed = args.boolean("dawClosed");
         if (!daw_closed) return daw_closed.failure();
         return null_answer(cleanup::restore_plugin_copy(*context, *id, *daw_closed));
       }});
  dispatcher.add(
      {"reveal_cleanup_copy", CommandKind::async_blocking, [context](const Args& args) -> Result<Json> {
         auto id = args.text("id");
         if (!id) return id.failure();
         return null_answer(cleanup::reveal_cleanup_copy(*context, *id));
       }});
}

}  // namespace hub::app
