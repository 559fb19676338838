/*
 * Connects the page's preference commands to the account code and ties the sensor service to the
 * application's start and exit. The handlers use `app.vantrel` without a null test, so the service
 * must be registered before any of these commands runs.
 */
#include "app/preferences_commands.h"

#include "account/hub_preferences.h"

namespace hub::app {

void add_preferences_commands(Dispatcher& dispatcher, App& app) {
  dispatcher.add(Command{"get_hub_preferences", CommandKind::sync, [&app](const Args&) -> Result<Json> {
                           return account::to_json(account::get_hub_preferences(app.app_data, *app.vantrel));
                         }});
  dispatcher.add(Command{"set_hub_preferences", CommandKind::sync, [&app](const Args& args) -> Result<Json> {
                           // Both arguments are read before anything is changed, so a missing or
                           // mistyped one fails the command with the preferences untouched.
                           auto formats = args.text_list("formats");
                           if (!formats) return formats.failure();
                           auto enabled = args.boolean("vantrelEnabled");
                           if (!enabled) return enabled.failure();
                           auto preferences = account::set_hub_preferences(app.app_data, app.operations_lock,
                                                                           *app.vantrel, *formats, *enabled);
                           if (!preferences) return preferences.failure();
                           return account::to_json(*preferences);
                         }});
  dispatcher.add(Command{"get_vantrel_service", CommandKind::sync, [&app](const Args&) -> Result<Json> {
                           return account::to_json(app.vantrel->snapshot());
                         }});
}

void register_vantrel_service(App& app) {
  app.vantrel = std::make_shared<account::VantrelService>();
  // Runs after the pointer is set, because the check works on the registered service.
  account::vantrel_startup_check(app.app_data, *app.vantrel);
}

// The pointer is null when the exit comes before registration.
void stop_vantrel_service(App& app) {
  if (app.vantrel) app.vantrel->stop();
}

}  // namespace hub::app
