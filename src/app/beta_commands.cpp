/*
 * Registers the beta rows, which pass the page's token to a blocking account call and return its
 * result or failure unchanged.
 */
#include "app/beta_commands.h"

#include "account/beta_api.h"

namespace hub::app {

void add_beta_commands(Dispatcher& dispatcher, Assembly& assembly) {
  App& app = assembly.app;
  dispatcher.add({"get_beta_catalog", CommandKind::async_blocking, [&app](const Args& args) -> Result<Json> {
                    auto token = args.text("token");
                    if (!token) return token.failure();
                    // Unlike the access row, this call also takes the application data, hence the
                    // captured App, which must outlive the row.
                    return account::beta_catalog(app.app_data, *token);
                  }});
  dispatcher.add({"get_beta_access", CommandKind::async_blocking, [](const Args& args) -> Result<Json> {
                    auto token = args.text("token");
                    if (!token) return token.failure();
                    return account::beta_access(*token);
                  }});
}

}  // namespace hub::app
