// Debian's `minisign` driven from tests: keys made in a test's own temp folder (never committed) and
// files signed with a chosen trusted comment, in the prehashed or the legacy form. Header only; the
// tool runs with an argument vector, its output thrown away. Any thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto/base64.h"
#include "support/child_end.h"

extern char** environ;

namespace hub::test {

// Runs a program found in PATH with stdin, stdout and stderr on /dev/null; none when it exited with 0,
// else why not.
inline std::optional<std::string> run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return "cannot start " + argv[0] + ": " + std::generic_category().message(started);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "waitpid: " + std::generic_category().message(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return child_end_text(status);
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The two-line key file's text and its standard base64 (the build setting's form).
  std::string public_text;
  std::string public_base64;
};

// A new unencrypted key pair in `folder` under `name`, of the maker's key's shape. minisign prints the
// key id in its comment without leading zeros, so about one key in sixteen has a shorter comment line
// and a shorter base64 form; such a pair is made again. Throws when the tool fails.
inline MinisignKey make_minisign_key(const std::filesystem::path& folder, const std::string& name) {
  MinisignKey key{folder / (name + ".pub"), folder / (name + ".sec"), {}, {}};
  const std::string comment_prefix = "untrusted comment: minisign public key ";
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::filesystem::remove(key.public_file);
    std::filesystem::remove(key.secret_file);
    if (auto failed = run_quietly({"minisign", "-G", "-W", "-p", key.public_file, "-s", key.secret_file})) {
      throw std::runtime_error("minisign -G failed: " + *failed);
    }
    key.public_text = slurp(key.public_file);
    if (key.public_text.find('\n') == comment_prefix.size() + 16) break;
  }
  key.public_base64 = crypto::base64_encode(key.public_text);
  return key;
}

// The .minisig text of `file` signed with `key` and `trusted_comment`. Throws when the tool fails.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                 const std::string& trusted_comment, bool legacy = false) {
  const std::filesystem::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign",      "-S", "-s",     key.secret_file, "-m", file, "-t",
                                   trusted_comment, "-x", signature};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  if (auto failed = run_quietly(argv)) throw std::runtime_error("minisign -S failed: " + *failed);
  return slurp(signature);
}

}  // namespace hub::test
