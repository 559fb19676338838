/*
 * Exercises the commands that read, change, pick and open the install folder, and those that
 * locate or open one plugin's folder. Each test starts from its own test::Machine, and the fixture
 * joins the machine's app data, the queue and the operations lock into the context that the
 * changing commands take; the commands that read or open need just the app data. Effects are
 * checked twice, in the returned value and on disk in the settings file and folders, and refusals
 * by their sentence. The folder opener and the folder dialog are passed in as callables, so a test
 * can record a call or choose its answer.
 */
#include "engine/location_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/install_queue.h"
#include "engine_env.h"
#include "support/fault_injector.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

class LocationTest : public ::testing::Test {
 protected:
  LocationContext context() { return LocationContext{machine.app(), *queue, operations}; }

  FolderOpener recorder() {
    // The lambda captures the fixture, so it must not outlive the test. Entries pile up over
    // several calls within one test, which is why a later check may look at opened.back().
    return [this](const std::string& folder) -> Result<void> {
      opened.push_back(folder);
      return ok();
    };
  }

  void make_copy(const fs::path& folder, const std::string& name = "GRANVEK.vst3") {
    // Creates the parents as well, so a test can place a copy in a folder that does not exist yet.
    fs::create_directories(folder / name / "Contents");
  }

  fs::path brand() const { return machine.system_folder() / "Ostrevan"; }

  test::Machine machine;
  // Members are initialised in declaration order, and this one reads machine, so it has to stay
  // below it.
  std::shared_ptr<InstallQueue> queue = load_history(machine.queue_file());
  OperationsLock operations;
  std::vector<std::string> opened;
};

TEST_F(LocationTest, TheDefaultLocation) {
  const auto location = get_install_location(machine.app());
  EXPECT_EQ(location, (InstallLocation{.path = brand().string(),
                                       .custom = false,
                                       .default_path = brand().string(),
                                       .wine_prefix = (machine.root() / "wine").string()}));
  // Compares the whole text, so the key order and the compact spacing are fixed along with the
  // values.
  EXPECT_EQ(json::dump_compact(to_json(location)).value(),
            R"({"path":")" + brand().string() + R"(","custom":false,"default_path":")" + brand().string() +
                R"(","wine_prefix":")" + (machine.root() / "wine").string() + R"("})");
}

TEST_F(LocationTest, WithoutAWinePrefixTheKeyIsLeftOut) {
  // Both variables have to go: with WINEPREFIX alone removed, the prefix would be taken from HOME.
  machine.env().set("WINEPREFIX", std::nullopt);
  machine.env().set("HOME", std::nullopt);
  const auto location = get_install_location(machine.app());
  EXPECT_EQ(location.wine_prefix, std::nullopt);
  EXPECT_FALSE(to_json(location).contains("wine_prefix")) << to_json(location).dump();
}

TEST_F(LocationTest, SetAndReset) {
  // Stored exactly as given, the folder created.
  const std::string chosen = (machine.root() / "new" / "vst").string() + "/";
  auto set = set_install_location(context(), chosen);
  ASSERT_TRUE(set.ok()) << set.error();
  // The slash at the end of chosen makes this fail if the path is normalised on its way through.
  // The settings check below expects the same text.
  EXPECT_EQ(set->path, chosen);
  EXPECT_TRUE(set->custom);
  EXPECT_EQ(set->default_path, brand().string());
  EXPECT_TRUE(fs::is_directory(chosen));
  EXPECT_EQ(load_settings(machine.app()).at("vst3_dir"), chosen);

  auto reset = reset_install_location(context());
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_FALSE(reset->custom);
  // Reset removes the key instead of writing the default path into it; custom is false because no
  // folder is stored.
  EXPECT_FALSE(load_settings(machine.app()).contains("vst3_dir"));
  // A reset with nothing set still saves.
  fs::remove(*settings_path(machine.app()));
  // The settings file was deleted just before, so finding it afterwards proves that this call
  // wrote it.
  ASSERT_TRUE(reset_install_location(context()).ok());
  EXPECT_TRUE(fs::exists(*settings_path(machine.app())));
}

TEST_F(LocationTest, SetRefusals) {
  struct Case {
    const char* name;
    std::string path;
    std::string sentence;
  };
  // The backslash forms are rooted on Windows but do not start with a slash, so they are not
  // absolute here. The NUL case passes its length, 8, because without it the string would end at
  // the NUL and become the valid path /tmp/a.
  const std::vector<Case> cases{
      {"relative", "plugins", "Choose an absolute folder path."},
      {"Windows share", "\\\\server\\vst3", "Choose an absolute folder path."},
      {"single backslash", "\\vst3", "Choose an absolute folder path."},
      {"empty", "", "Choose an absolute folder path."},
      {"NUL inside", std::string("/tmp/a\0b", 8), "Choose an absolute folder path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = set_install_location(context(), c.path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.sentence);
    // A refused path must not leave a settings file behind. This works for each case because no
    // earlier one has created the file.
    EXPECT_FALSE(fs::exists(*settings_path(machine.app())));
  }

  {
    test::FaultInjector faults;
    // Matches folder creation for paths ending in /denied only. EACCES is 13 on Linux, the number
    // that the sentence below ends with.
    faults.inject(test::Fault::on(os::FileOp::create_directories).at("*/denied").with(EACCES));
    auto denied = set_install_location(context(), (machine.root() / "denied").string());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), "can't use that folder: Permission denied (os error 13)");
  }

  // An unreadable settings file refuses and stays as it was.
  const auto settings = *settings_path(machine.app());
  // Cut off after the colon, so it cannot be parsed as JSON.
  const std::string broken = "{\"vst3_dir\": ";
  fs::create_directories(settings.parent_path());
  {
    // The inner block closes the stream, so the text has reached the file before the command reads
    // it.
    std::ofstream out(settings);
    out << broken;
  }
  auto unreadable = set_install_location(context(), machine.custom_folder().string());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("can't save install location: Could not read "))
      << unreadable.error();
  EXPECT_TRUE(unreadable.error().ends_with(". The file was left unchanged.")) << unreadable.error();
  EXPECT_EQ(test::read_file(settings), broken);
  // Fixes the end state only: the command may check the settings before making the folder or take
  // the folder away again.
  EXPECT_FALSE(fs::exists(machine.custom_folder())) << "a refused save left a new folder";
  // Reset has to refuse as well, since saving over a file it could not read would lose whatever
  // else the user had in it.
  EXPECT_FALSE(reset_install_location(context()).ok());
  EXPECT_EQ(test::read_file(settings), broken);
}

TEST_F(LocationTest, FolderChangesWaitForTheQueueAndTheLock) {
  // Gives the settings a value to lose. If either refused command went through, vst3_dir would
  // become /x or disappear, and the check after the loop would fail.
  machine.select_custom_folder();
  Credentials credentials;
  Desktop desktop;
  const QueueContext queue_context{machine.app(), *queue, credentials, operations, desktop, {}};
  Request request{.slug = "GRANVEK", .name = "G", .action = Action::install, .formats = {"vst3"}};
  ASSERT_TRUE(enqueue_install_jobs(queue_context, {request}, std::nullopt).ok());
  // Both commands run while the list is being built, set before reset, so the loop body only
  // inspects finished results.
  for (auto result : {set_install_location(context(), "/x"), reset_install_location(context())}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Wait for the install queue to finish before changing folders.");
  }
  EXPECT_EQ(load_settings(machine.app()).at("vst3_dir"), machine.custom_folder().string());

  OperationsLock poisoned;
  test::poison(poisoned);
  // Same queue, different lock. The queued job has not been removed, so getting the lock's
  // sentence instead of the queue's shows that the lock is taken before the queue is looked at.
  const LocationContext locked{machine.app(), *queue, poisoned};
  for (auto result : {set_install_location(locked, "/x"), reset_install_location(locked)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
  }
}

TEST_F(LocationTest, Pick) {
  // Cancelled, or a choice that is not valid UTF-8: null, and no lock is taken (this one is poisoned).
  OperationsLock poisoned;
  test::poison(poisoned);
  const LocationContext locked{machine.app(), *queue, poisoned};
  // The byte E9 opens a three-byte UTF-8 sequence, and nothing follows it, so the second choice is
  // invalid text although Linux would accept it as a file name.
  for (const std::optional<std::string>& choice :
       {std::optional<std::string>(), std::optional<std::string>((machine.root() / "caf\xe9").string())}) {
    auto result =
        pick_install_location(locked, [&]() -> Result<std::optional<std::string>> { return choice; });
    ASSERT_TRUE(result.ok()) << result.error();
    // Two layers: the Result says whether the command worked, the optional inside it whether a
    // folder was chosen. Cancelling is a success with an empty optional.
    EXPECT_FALSE(*result);
  }
  auto failed = pick_install_location(context(), []() -> Result<std::optional<std::string>> {
    return fail("The folder dialog could not be shown.");
  });
  ASSERT_FALSE(failed.ok());
  // Unlike a cancelled dialog, a failed one is an error, and its sentence comes through without a
  // prefix.
  EXPECT_EQ(failed.error(), "The folder dialog could not be shown.");

  // A chosen folder goes through set_install_location with its native path.
  const std::string chosen = (machine.root() / "Plug ins ü").string();
  auto picked =
      pick_install_location(context(), [&]() -> Result<std::optional<std::string>> { return chosen; });
  ASSERT_TRUE(picked.ok()) << picked.error();
  ASSERT_TRUE(*picked);
  EXPECT_EQ((*picked)->path, chosen);
  EXPECT_TRUE(fs::is_directory(chosen));
}

TEST_F(LocationTest, PluginLocation) {
  // Default settings, nothing installed.
  auto fresh = get_plugin_install_location(machine.app(), "GRANVEK");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // Approval is already required with nothing installed, because the default destination lies in
  // the machine-wide folder.
  EXPECT_EQ(*fresh, (PluginLocation{.path = brand().string(),
                                    .custom = false,
                                    .default_path = brand().string(),
                                    .existing = false,
                                    .requires_approval = true,
                                    .migrating_from = std::nullopt}));
  EXPECT_EQ(to_json(*fresh)["migrating_from"], nullptr);

  // A copy directly in the machine-wide folder moves into the brand folder.
  make_copy(machine.system_folder());
  auto legacy = get_plugin_install_location(machine.app(), "GRANVEK");
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy->path, brand().string());
  // path names the folder that will receive the plugin, while migrating_from names the old bundle
  // itself.
  EXPECT_EQ(legacy->migrating_from, (machine.system_folder() / "GRANVEK.vst3").string());
  // Removed so that the next step sees a single copy; two copies would be refused as ambiguous.
  fs::remove_all(machine.system_folder() / "GRANVEK.vst3");

  // A per-user copy is updated where it is, without approval.
  make_copy(machine.user_folder());
  auto user = get_plugin_install_location(machine.app(), "GRANVEK");
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user->path, machine.user_folder().string());
  EXPECT_FALSE(user->requires_approval);
  EXPECT_TRUE(user->existing);
  EXPECT_FALSE(user->migrating_from);

  // With a custom folder the per-user copy is refused by the locations' sentence.
  machine.select_custom_folder();
  // The per-user copy from the previous step is still there; only the chosen folder has changed.
  auto refused = get_plugin_install_location(machine.app(), "GRANVEK");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "GRANVEK is already installed at " + (machine.user_folder() / "GRANVEK.vst3").string() +
                ". Select that folder to update this copy; changing the default does not move "
                "existing files.");

  // Wrong letter case, an empty slug, and one that would climb out of the folder if joined to a
  // path.
  for (const char* slug : {"granvek", "", "../GRANVEK"}) {
    auto bad = get_plugin_install_location(machine.app(), slug);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid plugin identifier");
  }
}

TEST_F(LocationTest, OpenInstallLocation) {
  // Without the brand folder the machine-wide folder is shown and nothing is created.
  ASSERT_TRUE(open_install_location(machine.app(), recorder()).ok());
  EXPECT_EQ(opened, std::vector<std::string>{machine.system_folder().string()});
  EXPECT_FALSE(fs::exists(brand()));

  // A custom folder is created and opened.
  machine.select_custom_folder();
  ASSERT_TRUE(open_install_location(machine.app(), recorder()).ok());
  EXPECT_EQ(opened.back(), machine.custom_folder().string());
  EXPECT_TRUE(fs::is_directory(machine.custom_folder()));

  // The opener's sentence is the answer.
  auto refused = open_install_location(
      machine.app(), [](const std::string&) -> Result<void> { return fail("/x is not a folder."); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "/x is not a folder.");

  {
    test::FaultInjector faults;
    faults.inject(test::Fault::on(os::FileOp::create_directories).with(EROFS));
    // The folder exists from the earlier step and is removed so that the command has to create it.
    // The test's own removal is unaffected, as the fault covers only create_directories.
    fs::remove_all(machine.custom_folder());
    auto failed = open_install_location(machine.app(), recorder());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "can't open that folder: Read-only file system (os error 30)");
  }
}

TEST_F(LocationTest, OpenPluginLocation) {
  auto none = open_plugin_location(machine.app(), "GRANVEK", recorder());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No installed VST3 bundle was found. Refresh the library.");

  // Two copies: the first in known-folder order, no error.
  make_copy(brand());
  make_copy(machine.user_folder());
  ASSERT_TRUE(open_plugin_location(machine.app(), "GRANVEK", recorder()).ok());
  // It is the folder holding the bundle that is opened, not the bundle. Comparing the whole list
  // also shows that the refused call above opened nothing.
  EXPECT_EQ(opened, std::vector<std::string>{brand().string()});

  auto bad = open_plugin_location(machine.app(), "../x", recorder());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid plugin identifier");
}

}  // namespace
}  // namespace hub::engine
