/*
 * Checks how the application data, temporary and runtime folders are derived from environment
 * variables. Each test runs a table of cases: scoped guards put a row's values in the environment,
 * the lookup runs while they live, and the old values return before the next row. The variables
 * belong to the whole process, so other threads must not read or change them meanwhile.
 */
#include "platform/os/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace hub::os {
namespace {

// Sets or unsets one environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, since setenv may invalidate the pointer that getenv
    // returned. A variable set to "" is kept as an empty string, so it is restored as empty, not
    // unset.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the name must outlive the guard, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

struct AppDataCase {
  const char* name;
  std::optional<std::string> config_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;
};

TEST(Folders, AppDataFolderFollowsTheXdgRules) {
  const AppDataCase cases[] = {
      {"config home wins", "/cfg", "/home/u", "/cfg/com.example.app"},
      {"home when config home unset", std::nullopt, "/home/u", "/home/u/.config/com.example.app"},
      {"home when config home empty", "", "/home/u", "/home/u/.config/com.example.app"},
      {"a relative config home is ignored", "relative/cfg", "/home/u", "/home/u/.config/com.example.app"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt},
      {"only a relative home", std::nullopt, "home/u", std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv home("HOME", c.home);
    const auto folder = app_data_dir("com.example.app");
    if (c.expected) {
      // Stops the test before an empty optional is dereferenced; the guards still restore both
      // variables on that return.
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      // The message is evaluated only on failure, when the folder does hold a value.
      EXPECT_FALSE(folder.has_value()) << *folder;
    }
  }
}

TEST(Folders, TempFolderIsTmpdirWhenAbsoluteElseTmp) {
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {"/var/scratch", "/var/scratch"},
      {"reltmp", "/tmp"},  // a relative one would depend on the working folder
      {"./scratch", "/tmp"},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_dir().string(), c.expected) << c.tmpdir.value_or("(unset)");
  }
}

// The helper's socket lies in the runtime folder: it is an absolute path whatever the two variables
// hold.
TEST(Folders, RuntimeFolderIsXdgRuntimeDirWhenAbsoluteElseTheTempFolder) {
  const struct {
    std::optional<std::string> runtime;
    std::optional<std::string> tmpdir;
    std::string expected;
  } cases[] = {
      {"/run/user/1000", "/var/scratch", "/run/user/1000"},
      {"run/user/1000", "/var/scratch", "/var/scratch"},  // a relative one would depend on the working folder
      {"", "/var/scratch", "/var/scratch"},
      {std::nullopt, "/var/scratch", "/var/scratch"},
      {std::nullopt, "reltmp", "/tmp"},
      {"run/user/1000", "reltmp", "/tmp"},
      {"/run/user/1000", "reltmp", "/run/user/1000"},
  };
  for (const auto& c : cases) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    // The fallbacks chain: "run/user/1000" with "reltmp" is passed over twice and ends at /tmp.
    EXPECT_EQ(runtime_dir().string(), c.expected)
        << c.runtime.value_or("(unset)") << " " << c.tmpdir.value_or("(unset)");
  }
}

}  // namespace
}  // namespace hub::os
