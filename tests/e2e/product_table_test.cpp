// The Hub's own command table, through hub-test-bridge (the real assembly and setup): every command
// built so far answers, and its argument keys are the ones the page sends; the commands still to be
// built answer "Command {} not found". When a command is built, its row moves from the second list to
// the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

enum class Kind { sync, async };

// One argument key: its name, the type the argument sentence names, a value of that type, and
// whether the key may be left out.
struct Key {
  const char* name;
  const char* type;
  Value sample;
  bool optional = false;
};

struct Row {
  const char* command;
  Kind kind;
  std::vector<Key> keys;
};

const Key text_key(const char* name) { return {name, "a text", "x"}; }
const Key boolean_key(const char* name) { return {name, "a boolean", true}; }
const Key token_key() { return {"token", "a text or null", nullptr, true}; }
const Key requests_key() { return {"requests", "a list of install requests", Value::array()}; }

// Every command of the table built so far, one row per command.
const std::vector<Row>& built_commands() {
  static const std::vector<Row> rows = {
      {"get_install_queue", Kind::sync, {}},
      {"enqueue_install_jobs", Kind::sync, {requests_key(), token_key()}},
      {"cancel_pending_installs", Kind::sync, {}},
      {"retry_failed_installs", Kind::sync, {token_key()}},
      {"clear_install_history", Kind::sync, {}},
      {"get_install_location", Kind::sync, {}},
      {"set_install_location", Kind::sync, {text_key("path")}},
      {"reset_install_location", Kind::sync, {}},
      {"pick_install_location", Kind::async, {}},
      {"open_install_location", Kind::sync, {}},
      {"get_plugin_install_location", Kind::sync, {text_key("slug")}},
      {"open_plugin_location", Kind::sync, {text_key("slug")}},
      {"list_plugins", Kind::async, {}},
      {"get_hub_update", Kind::sync, {}},
      {"check_hub_update", Kind::async, {}},
      {"install_hub_update", Kind::async, {}},
      {"get_desktop_preferences", Kind::sync, {}},
      {"set_desktop_preferences",
       Kind::sync,
       {boolean_key("startAtLogin"), boolean_key("startMinimized"), boolean_key("closeToTray")}},
      {"clear_beta_credentials", Kind::sync, {}},
      {"scan_plugin_cleanup", Kind::async, {}},
      {"quarantine_plugin_copy",
       Kind::async,
       {text_key("id"), text_key("keepId"), text_key("fingerprint"), boolean_key("dawClosed")}},
      {"restore_plugin_copy", Kind::async, {text_key("id"), boolean_key("dawClosed")}},
      {"reveal_cleanup_copy", Kind::async, {text_key("id")}},
      {"auth_signin", Kind::async, {text_key("email"), text_key("password")}},
      {"auth_refresh", Kind::async, {text_key("token")}},
      {"auth_google", Kind::async, {}},
      {"get_beta_catalog", Kind::async, {text_key("token")}},
      {"get_beta_access", Kind::async, {text_key("token")}},
      {"get_hub_preferences", Kind::sync, {}},
      {"set_hub_preferences",
       Kind::sync,
       {{"formats", "a list of texts", Value::array({"vst3"})}, boolean_key("vantrelEnabled")}},
      {"get_vantrel_service", Kind::sync, {}},
      {"get_partner_summary", Kind::async, {text_key("token")}},
      {"fetch_messages", Kind::async, {}},
      {"fetch_known_issues", Kind::async, {}},
  };
  return rows;
}

// The commands of the table that are not built yet, one per line.
const std::vector<std::string>& commands_to_build() {
  static const std::vector<std::string> names = {};
  return names;
}

std::string not_found(const std::string& command) { return "Command " + command + " not found"; }

// A bridge with a site that knows nothing, and a file opener that opens nothing.
class ProductTable : public ::testing::Test {
 protected:
  ProductTable() {
    const fs::path bin = home / "bin";
    home.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    bridge = std::make_unique<test::BridgeProcess>(
        HUB_TEST_BRIDGE, home.path(),
        std::map<std::string, std::string>{{"OSTREVAN_HUB_SITE", site.base_url()},
                                           {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()},
                                           // Google sign-in answers without a browser coming back.
                                           {"OSTREVAN_HUB_GOOGLE_WAIT_MS", "200"},
                                           {"PATH", bin.string() + ":/usr/bin:/bin"}});
  }

  test::TempDir home;
  test::HttpsServer site;
  std::unique_ptr<test::BridgeProcess> bridge;
};

TEST_F(ProductTable, TheTableHoldsThirtyFourCommands) {
  EXPECT_EQ(built_commands().size() + commands_to_build().size(), 34u);
}

// A call with one key left out (or an optional key of the wrong type) gets the argument sentence that
// names that key, which proves the row and its key; a command without arguments answers at all.
TEST_F(ProductTable, EveryBuiltCommandAnswersWithItsArgumentKeys) {
  for (const Row& row : built_commands()) {
    SCOPED_TRACE(row.command);
    if (row.keys.empty()) {
      const Value answer = bridge->invoke(row.command);
      ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << answer.dump();
      if (answer.contains("error")) {
        EXPECT_NE(answer["error"], not_found(row.command)) << answer.dump();
      }
      continue;
    }
    for (const Key& key : row.keys) {
      SCOPED_TRACE(key.name);
      Value args = Value::object();
      for (const Key& other : row.keys) {
        if (std::string(other.name) != key.name) args[other.name] = other.sample;
      }
      if (key.optional) args[key.name] = 7;
      const Value answer = bridge->invoke(row.command, args);
      EXPECT_EQ(answer.value("error", ""), std::string("Invalid argument `") + key.name + "` of command `" +
                                               row.command + "`: expected " + key.type)
          << answer.dump();
    }
  }
}

TEST_F(ProductTable, CommandsStillToBuildAreNotFound) {
  for (const std::string& command : commands_to_build()) {
    EXPECT_EQ(bridge->invoke(command)["error"], not_found(command));
  }
  // Names match exactly, letter case included.
  EXPECT_EQ(bridge->invoke("Get_Install_Queue")["error"], not_found("Get_Install_Queue"));
}

// A malformed body is refused without quoting any of it: it may hold a password.
TEST_F(ProductTable, AMalformedBodyIsRefusedWithoutQuotingIt) {
  const std::vector<std::string> bodies = {
      R"({"path":"/tmp/hunter2-secret)",
      R"({"path":"/tmp/hunter2-secret",})",
      R"(["/tmp/hunter2-secret"])",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const Value answer = bridge->invoke_raw("set_install_location", body);
    EXPECT_EQ(answer.value("error", ""),
              "Invalid arguments of command `set_install_location`: expected a JSON object");
  }
  EXPECT_FALSE(fs::exists(home / "tmp" / "hunter2-secret"));
}

}  // namespace
}  // namespace hub
