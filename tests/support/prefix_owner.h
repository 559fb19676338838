// The users of the elevated installer's tests, which run as root: the owner of the Wine prefix (the
// user who asked for the approval, named to the helper by PKEXEC_UID as pkexec would) and another user
// of the machine. What "the user" makes is made as root and then given to that user, so every attacking
// step is one that user could take in folders of its own. Test code only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace hub::test {

// Ids that no account of the machine holds.
inline constexpr std::uint32_t prefix_owner = 61'234;
inline constexpr std::uint32_t other_user = 61'235;

// Gives `path` (a link itself, never its target) and, for a folder, everything below it to `user`.
inline void give_to(const std::filesystem::path& path, std::uint32_t user) {
  const auto give = [user](const std::filesystem::path& entry) {
    if (::lchown(entry.c_str(), user, user) != 0) throw std::runtime_error("cannot chown " + entry.string());
  };
  give(path);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

// A link made by `user` at `link`, leading to `target`.
inline void link_as(std::uint32_t user, const std::filesystem::path& target,
                    const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
  give_to(link, user);
}

// For its lifetime the process acts for `user` as a helper that pkexec started would: PKEXEC_UID names
// it (the helper's invoking user, and the Hub's side judges for the same user).
class ActingFor {
 public:
  explicit ActingFor(std::uint32_t user = prefix_owner) {
    if (const char* old = ::getenv("PKEXEC_UID")) saved_ = old;
    ::setenv("PKEXEC_UID", std::to_string(user).c_str(), 1);
  }
  ~ActingFor() {
    if (saved_) {
      ::setenv("PKEXEC_UID", saved_->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
  }
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace hub::test
