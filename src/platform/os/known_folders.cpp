/*
 * Derives Wine folder paths purely from text, reading the environment afresh on each call, so a
 * changed variable shows in the next lookup. A folder variable that is set wins over the derived
 * path; otherwise both KnownFolders methods build on wine_prefix() and pass on its empty result.
 * Callers reach them through known_folders(), which picks between a lazily built default object
 * and the replacement held in one atomic pointer.
 */
#include "platform/os/known_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace hub::os {
namespace {

// An environment variable's value when set and not empty.
// NOTE: getenv is safe as long as nothing calls setenv concurrently; only tests change the environment,
// and only from their own thread.
std::optional<std::string> environment(const char* variable) {
  const char* value = ::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The Unix user name, which Wine uses for the prefix's users/<name> folder.
std::optional<std::string> user_name() {
  if (auto user = environment("USER")) return user;
  // sysconf gives -1 when the system states no limit, hence the 16384-byte fallback.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user id returns 0 with `found` null, so both are tested. The name points into
  // `buffer` and must be copied before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::optional<std::filesystem::path> common_files_of(const std::optional<std::filesystem::path>& prefix) {
  if (!prefix) return std::nullopt;
  return *prefix / "drive_c" / "Program Files" / "Common Files";
}

const KnownFolders& real_known_folders() {
  static const KnownFolders instance;
  return instance;
}

std::atomic<const KnownFolders*> current_instance{nullptr};

}  // namespace

std::optional<std::filesystem::path> wine_prefix() {
  if (auto prefix = environment("WINEPREFIX")) {
    std::filesystem::path path(*prefix);
    // A relative WINEPREFIX ends the lookup instead of falling back to HOME: "wine" with
    // HOME=/home/u gives none, not /home/u/.wine.
    if (!path.is_absolute()) return std::nullopt;
    return path;
  }
  auto home = environment("HOME");
  if (!home) return std::nullopt;
  std::filesystem::path path(*home);
  if (!path.is_absolute()) return std::nullopt;
  return path / ".wine";
}

std::optional<std::filesystem::path> KnownFolders::program_files_common_x64() const {
  return common_files_of(wine_prefix());
}

std::optional<std::filesystem::path> KnownFolders::folder_variable(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not guarantee.
  const std::string variable(name);
  if (auto value = environment(variable.c_str())) return std::filesystem::path(*value);
  if (name == "LOCALAPPDATA") {
    auto prefix = wine_prefix();
    auto user = user_name();
    if (!prefix || !user) return std::nullopt;
    return *prefix / "drive_c" / "users" / *user / "AppData" / "Local";
  }
  if (name == "CommonProgramW6432" || name == "CommonProgramFiles") return common_files_of(wine_prefix());
  return std::nullopt;
}

const KnownFolders& known_folders() {
  const KnownFolders* replacement = current_instance.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : real_known_folders();
}

// Saves the pointer it displaces, null for the default, so nested guards unwind correctly only in
// reverse order. `folders` must outlive the guard.
ScopedKnownFolders::ScopedKnownFolders(const KnownFolders& folders)
    : previous_(current_instance.exchange(&folders, std::memory_order_acq_rel)) {}

ScopedKnownFolders::~ScopedKnownFolders() { current_instance.store(previous_, std::memory_order_release); }

}  // namespace hub::os
