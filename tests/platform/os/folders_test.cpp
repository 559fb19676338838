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
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      EXPECT_FALSE(folder.has_value()) << *folder;
    }
  }
}

TEST(Folders, TempFolderIsTmpdirElseTmp) {
  {
    ScopedEnv tmpdir("TMPDIR", "/var/scratch");
    EXPECT_EQ(temp_dir().string(), "/var/scratch");
  }
  {
    ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(temp_dir().string(), "/tmp");
  }
  {
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir().string(), "/tmp");
  }
}

TEST(Folders, RuntimeFolderIsXdgRuntimeDirWhenAbsoluteElseTheTempFolder) {
  const ScopedEnv tmpdir("TMPDIR", "/var/scratch");
  const struct {
    std::optional<std::string> runtime;
    std::string expected;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000"},
      {"run/user/1000", "/var/scratch"},  // a relative one would depend on the working folder
      {"", "/var/scratch"},
      {std::nullopt, "/var/scratch"},
  };
  for (const auto& c : cases) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(runtime_dir().string(), c.expected) << c.runtime.value_or("(unset)");
  }
}

}  // namespace
}  // namespace hub::os
