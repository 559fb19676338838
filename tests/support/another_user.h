// What a test run as root hands to another user (`nobody`) whom it starts a program as. That user may not
// reach the build tree at all when the tree lies below a folder only its owner may enter (a clone in
// root's home, or in a folder of mktemp -d), so the programs it runs are copies in a folder of the temp
// folder that every user may enter. The folders such a test gives that user lie in the temp folder too:
// when the temp folder itself is closed to other users, the test skips. Test code only; a suite makes
// its copies once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace hub::test {

// The first folder on the way from the root to `path` (itself included, every link resolved) that users
// other than its owner and group may not enter, or nothing when they may enter each. Throws
// std::filesystem::filesystem_error when one cannot be looked at.
inline std::optional<std::filesystem::path> closed_to_others(const std::filesystem::path& path) {
  std::filesystem::path folder;
  for (const auto& part : std::filesystem::canonical(path)) {
    folder /= part;
    if ((std::filesystem::status(folder).permissions() & std::filesystem::perms::others_exec) ==
        std::filesystem::perms::none) {
      return folder;
    }
  }
  return std::nullopt;
}

// Why a test that gives another user folders of the temp folder skips when `closed` (on the way to the
// temp folder) keeps that user out.
inline std::string closed_temp_folder(const std::filesystem::path& closed) {
  return "needs a temp folder that other users may enter, which " + closed.string() + " is not";
}

// Copies of programs for another user, in one folder of the temp folder that every user may enter; every
// user may read and run them. They go with the folder.
class ProgramsForAnotherUser {
 public:
  // Copies each of `programs` under its own file name (the names differ). Throws
  // std::filesystem::filesystem_error when a copy cannot be made.
  explicit ProgramsForAnotherUser(const std::vector<std::filesystem::path>& programs) {
    namespace fs = std::filesystem;
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(folder_.path(), open);
    for (const fs::path& program : programs) {
      const fs::path copy = folder_ / program.filename();
      fs::copy_file(program, copy);
      fs::permissions(copy, open);
      copies_.emplace(program, copy);
    }
  }

  // The copy of `program`, named as it was given to the constructor.
  const std::filesystem::path& operator[](const std::filesystem::path& program) const {
    return copies_.at(program);
  }

 private:
  TempDir folder_;
  std::map<std::filesystem::path, std::filesystem::path> copies_;
};

}  // namespace hub::test
