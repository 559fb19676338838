// A temp folder that is removed with everything in it when the fixture ends, even after a failed
// assertion. Tests never chdir; they build paths from path().
#pragma once

#include <filesystem>
#include <string>

namespace hub::test {

class TempDir {
 public:
  // Creates a fresh folder under the system temp folder, mode 0700. The destructor deletes it
  // bottom-up through descriptors (two open at most, whatever the depth), with the real file steps
  // even while a test has other ones installed, and fails the test when that cannot be done.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes a file (creating its parent folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; fails the current test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace hub::test
