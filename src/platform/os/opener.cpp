/*
 * Checks an address or a folder path, then hands it as a single argument of xdg-open to the
 * spawner, which is spawn_detached unless the caller passes another. The checks come before the
 * spawn, so refused input starts no process, and success means that the program started, not that
 * it opened anything.
 */
#include "platform/os/opener.h"

#include <spawn.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "platform/os/child_process.h"

extern char** environ;

namespace hub::os {

namespace {

bool openable_scheme(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (const char c : address.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The remainder still begins with the colon, so "http:x" is refused, while "tel:1" passes below
  // without slashes.
  if (scheme == "http" || scheme == "https") return address.substr(colon).starts_with("://");
  return scheme == "mailto" || scheme == "tel";
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("Cannot start a program without a name");
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns.
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value; errno is not consulted.
  const int error = ::posix_spawnp(&pid, argv.front().c_str(), nullptr, nullptr, pointers.data(), environ);
  if (error != 0) return fail("Cannot start " + argv.front() + ": " + std::strerror(error));
  // Started: a reaper that cannot be had leaves a zombie, never a failure of the open.
  reap_when_ended(pid);
  return ok();
}

Result<void> open_url(std::string_view address, const Spawner& spawn) {
  for (const char c : address) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(std::string(address_not_openable_sentence));
  }
  if (!openable_scheme(address)) return fail(std::string(address_not_openable_sentence));
  return spawn({"xdg-open", std::string(address)});
}

Result<void> open_folder(std::string_view path, const Spawner& spawn) {
  std::error_code error;
  const std::filesystem::path folder(path);
  if (path.empty() || !std::filesystem::is_directory(folder, error)) {
    return fail(std::string(path) + " is not a folder.");
  }
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return fail(std::string(path) + " is not a folder.");
  return spawn({"xdg-open", absolute.string()});
}

}  // namespace hub::os
