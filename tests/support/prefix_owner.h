// The users of the elevated installer's tests: the owner of the Wine prefix (the user who asked for the
// approval, named to the helper by PKEXEC_UID as pkexec would) and another user of the machine. As root,
// what "the user" makes is made as root and then given to that user, so every attacking step is one that
// user could take in folders of its own. A plain user running the tests is that user itself and cannot
// give anything away: the fixtures that need another user's files or a link that root made skip then.
// A test's Hub end that acts for another user listens as that user (listen_as), as that user's Hub would.
// Test code only.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/os/dir_fd.h"

namespace hub::test {

// Ids that no account of the machine holds.
inline constexpr std::uint32_t prefix_owner = 61'234;
inline constexpr std::uint32_t other_user = 61'235;

// Whether this process may give files to other users and make links that root alone could have made:
// only root may.
inline bool runs_as_root() { return ::geteuid() == 0; }

// Why a fixture that needs root skips for a plain user.
inline constexpr std::string_view gives_files_away =
    "needs root: the fixture gives files to other users, which a plain user may not";
inline constexpr std::string_view needs_roots_link =
    "needs root: the fixture makes a link that root alone could have made";

// What the running test skips with: its name, then `reason`, so that even a brief log names it.
inline std::string skipped(std::string_view reason) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name() + " " + std::string(reason);
}

// The user that "the user" is: the prefix's owner when the tests run as root, else the plain user
// running them, who owns what it makes.
inline std::uint32_t the_user() { return runs_as_root() ? prefix_owner : ::geteuid(); }

// Gives `path` (a link itself, never its target) and, for a folder, everything below it to `user`.
// Throws std::system_error naming the entry and the system's error when that cannot be done.
inline void give_to(const std::filesystem::path& path, std::uint32_t user) {
  const auto give = [user](const std::filesystem::path& entry) {
    if (::lchown(entry.c_str(), user, user) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot chown " + entry.string());
  };
  give(path);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

// Gives `path` and everything below it to the_user(): for a plain user it is its own already.
inline void give_to_the_user(const std::filesystem::path& path) {
  if (runs_as_root()) give_to(path, prefix_owner);
}

// A link made by `user` at `link`, leading to `target`; one this process makes is its own already.
inline void link_as(std::uint32_t user, const std::filesystem::path& target,
                    const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
  if (user != ::geteuid()) give_to(link, user);
}

// For its lifetime the process acts for `user` as a helper that pkexec started would: PKEXEC_UID names
// it (the helper's invoking user, and the Hub's side judges for the same user).
class ActingFor {
 public:
  explicit ActingFor(std::uint32_t user = the_user()) {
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

// Makes the listening socket `fd` name `user` to every peer that connects from now on (SO_PEERCRED), as
// a listener that `user` made would: a second listen() takes the caller's credentials anew, and it is
// called on a thread of its own that has taken `user` as its effective user. The raw system call changes
// that thread alone (glibc's setresuid would change every thread), and the thread ends right after.
// Needs root; throws std::system_error when a step fails.
inline void listen_as(int fd, std::uint32_t user, int backlog = 4) {
  std::error_code failed;
  std::thread([&] {
    if (::syscall(SYS_setresuid, static_cast<uid_t>(-1), static_cast<uid_t>(user), static_cast<uid_t>(-1)) !=
        0) {
      failed = {errno, std::generic_category()};
    } else if (::listen(fd, backlog) != 0) {
      failed = {errno, std::generic_category()};
    }
  }).join();
  if (failed) throw std::system_error(failed, "cannot listen as user " + std::to_string(user));
}

// The Hub's end of a test listens on `fd` for the user this process acts for (ActingFor), as the Hub of
// that user does: a helper that pkexec started for that user takes no other peer. Nothing to do while the
// process acts for itself.
inline void listen_for_the_acting_user(int fd) {
  if (os::invoking_user() != ::geteuid()) listen_as(fd, os::invoking_user());
}

}  // namespace hub::test
