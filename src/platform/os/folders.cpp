#include "platform/os/folders.h"

#include <stdlib.h>

namespace hub::os {
namespace {

// An environment variable that holds an absolute path, or none.
std::optional<std::filesystem::path> absolute_from_environment(const char* variable) {
  // NOTE: getenv is safe here as long as nothing in the process calls setenv concurrently; only tests
  // change the environment, and only from their own thread.
  const char* value = ::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  if (auto config_home = absolute_from_environment("XDG_CONFIG_HOME")) return *config_home / identifier;
  if (auto home = absolute_from_environment("HOME")) return *home / ".config" / identifier;
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto temp = absolute_from_environment("TMPDIR")) return *temp;
  return "/tmp";
}

std::filesystem::path runtime_dir() {
  if (auto runtime = absolute_from_environment("XDG_RUNTIME_DIR")) return *runtime;
  return temp_dir();
}

}  // namespace hub::os
