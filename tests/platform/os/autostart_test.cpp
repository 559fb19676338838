/*
 * Checks how login startup is switched on and off through a desktop entry, how a program path is
 * quoted for such an entry, and how the running executable and its uninstall file are found. The
 * entry tests redirect the configuration folder through an environment variable and put the old
 * value back afterwards, so they work on real files without touching the user's own. Failures are
 * produced by a fault injector that lives as long as its scope, and the answers are compared as
 * whole sentences ending in the errno.
 */
#include "platform/os/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/os/executable.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace {

using hub::os::FileOp;
using hub::test::Fault;
using hub::test::FaultInjector;

// The calls under test get only this name and find the folder themselves; place() and entry() join
// it to the folder by hand, as an independent check.
constexpr const char* entry_name = "com.dadezazuz.hub.desktop";

// Points XDG_CONFIG_HOME at a fresh temp folder for the test's lifetime.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) previous_ = old;
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::filesystem::path entry() const { return temp_ / "config" / "autostart" / entry_name; }
  void place(const std::string& text) const {
    temp_.write("config/autostart/" + std::string(entry_name), text);
  }

  hub::test::TempDir temp_;
  // Empty when the variable was not set at all, so that TearDown unsets it instead of leaving it
  // set to an empty string.
  std::optional<std::string> previous_;
};

TEST_F(Autostart, FolderFollowsConfigHome) {
  EXPECT_EQ(hub::os::autostart_dir(), temp_ / "config" / "autostart");
}

// An entry counts as on unless one of the two keys switches it off in the main group. Spaces
// around the equals sign and carriage returns do not hide a key, but a comment, another group or a
// different case of the value does. An empty file is on as well.
TEST_F(Autostart, EnabledOnlyWithoutTheDesktopsDisablingKeys) {
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\r\nX-GNOME-Autostart-enabled=false\r\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nHidden=True\n", true},  // values are case-sensitive
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},  // another group
      {"", true},
  };
  for (const auto& c : cases) {
    place(c.text);
    auto enabled = hub::os::autostart_enabled(entry_name);
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    EXPECT_EQ(*enabled, c.enabled) << c.text;
  }
}

TEST_F(Autostart, MissingEntryOrFolderReadsAsOffAndUnreadableIsAnError) {
  // SetUp only sets the variable and creates no folder, so this first look finds nothing at all.
  auto no_folder = hub::os::autostart_enabled(entry_name);
  ASSERT_TRUE(no_folder.ok());
  EXPECT_FALSE(*no_folder);

  temp_.write("config/autostart", "a file where the folder belongs");  // ENOTDIR
  auto not_a_folder = hub::os::autostart_enabled(entry_name);
  ASSERT_TRUE(not_a_folder.ok()) << not_a_folder.error();
  EXPECT_FALSE(*not_a_folder);
  std::filesystem::remove(temp_ / "config" / "autostart");

  place("[Desktop Entry]\n");
  FaultInjector faults;
  // The fault is added after the entry is placed, and it covers reading only. Permission denied,
  // errno 13, must not pass for "off", since the real state is unknown.
  faults.inject(Fault::on(FileOp::read_file).at("*/autostart/*").with(EACCES));
  auto unreadable = hub::os::autostart_enabled(entry_name);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Cannot read login startup settings (13)");
}

TEST_F(Autostart, WritesTheWholeEntryAtomicallyAndRemovesIt) {
  const std::string text =
      hub::os::autostart_entry_text("Ostrevan Hub", "/opt/hub/ostrevan-hub", "--from-login");
  EXPECT_EQ(
      text,
      "[Desktop Entry]\nType=Application\nName=Ostrevan Hub\nExec=\"/opt/hub/ostrevan-hub\" --from-login\n"
      "Terminal=false\n");
  // Starts from an entry that is switched off: writing replaces the whole text, so the Hidden line
  // is gone and the entry is on again.
  place("[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(hub::os::write_autostart_entry(entry_name, text).ok());
  EXPECT_EQ(hub::test::read_file(entry()), text);
  EXPECT_TRUE(*hub::os::autostart_enabled(entry_name));
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  ASSERT_TRUE(hub::os::remove_autostart_entry(entry_name).ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // A missing entry reads as off, but removing it a second time is an error, with errno 2 for "no
  // such file".
  auto again = hub::os::remove_autostart_entry(entry_name);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Cannot remove login startup settings (2)");
}

// The rows follow the steps of a save: make the folder, create a new file, write it, rename it
// over the entry. Whichever step fails, the old entry keeps its text, and the single file left in
// the folder shows that no half-written one stays behind.
TEST_F(Autostart, FailedStepsAnswerWithTheirErrnoAndKeepTheOldEntry) {
  const struct {
    Fault fault;
    const char* sentence;
  } cases[] = {
      {Fault::on(FileOp::create_directories).at("*/autostart").with(EACCES),
       "Cannot open login startup settings (13)"},
      {Fault::on(FileOp::create_exclusive).at("*/autostart/*").with(ENOSPC),
       "Cannot save login startup settings (28)"},
      {Fault::on(FileOp::write_all).at("*/autostart/*").with(EIO), "Cannot save login startup settings (5)"},
      {Fault::on(FileOp::rename).at("*/autostart/*").with(EROFS), "Cannot save login startup settings (30)"},
  };
  place("old entry\n");
  for (const auto& c : cases) {
    // A new injector for each row keeps the fault of one row from reaching the next.
    FaultInjector faults;
    faults.inject(c.fault);
    auto written = hub::os::write_autostart_entry(entry_name, "new entry\n");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.sentence);
    EXPECT_EQ(hub::test::read_file(entry()), "old entry\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// Two layers of escaping apply. Quoting puts a backslash before a quote, backtick, dollar or
// backslash, and the string rule then doubles each backslash, so the one in /x\y becomes four. A
// newline or tab meets only the string rule and becomes a backslash and a letter, and a percent
// sign is doubled.
TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/hub/ostrevan-hub", R"("/opt/hub/ostrevan-hub")"},
      {"/home/a b/100% \"new\" $HOME/hub", R"("/home/a b/100%% \\"new\\" \\$HOME/hub")"},
      {"/x/`id`", R"("/x/\\`id\\`")"},
      {"/x\\y", R"("/x\\\\y")"},
      {"/x\ny\tz", R"("/x\ny\tz")"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::os::desktop_exec_argument(c.path), c.exec) << c.path;
}

TEST(RunningExecutable, ResolvesThisProcessAndCanBePlaced) {
  auto real = hub::os::running_executable();
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_TRUE(real->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*real));

  hub::test::TempDir temp;
  {
    // Replaces the answer for this scope only. The path is taken as given: no file exists there.
    const hub::os::ScopedRunningExecutable placed(temp / "lib" / "ostrevan-hub");
    EXPECT_EQ(*hub::os::running_executable(), temp / "lib" / "ostrevan-hub");
  }
  EXPECT_EQ(*hub::os::running_executable(), *real);
}

TEST(RunningExecutable, OnlyARegularUninstallFileCounts) {
  hub::test::TempDir temp;
  const auto executable = temp / "lib" / "ostrevan-hub";
  EXPECT_FALSE(hub::os::has_uninstall_file(executable));
  std::filesystem::create_directories(temp / "lib" / "uninstall");
  EXPECT_FALSE(hub::os::has_uninstall_file(executable));
  std::filesystem::remove(temp / "lib" / "uninstall");
  temp.write("elsewhere", "#!/bin/sh\n");
  // The link leads to a regular file and is still not counted, so the entry itself is examined and
  // not its target.
  std::filesystem::create_symlink(temp / "elsewhere", temp / "lib" / "uninstall");
  EXPECT_FALSE(hub::os::has_uninstall_file(executable));
  std::filesystem::remove(temp / "lib" / "uninstall");
  temp.write("lib/uninstall", "#!/bin/sh\n");
  EXPECT_TRUE(hub::os::has_uninstall_file(executable));
  // A bare relative name is refused too, although nothing was looked up in the temp folder for it.
  EXPECT_FALSE(hub::os::has_uninstall_file("ostrevan-hub"));
}

}  // namespace
