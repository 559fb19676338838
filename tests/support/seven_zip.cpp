/*
 * Packs test files into a ZIP by running an installed archiver as a child process and returning
 * the bytes it wrote. Both public packers only choose the command line and locale; one shared
 * runner writes the inputs, forks, waits and reads the result. Failures surface as exceptions in
 * the parent, since the child can report only through its exit status.
 */
#include "support/seven_zip.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "support/child_end.h"
#include "support/temp_dir.h"

namespace hub::test {

std::string find_7zip() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  // The name is the outer loop, so 7zz in any folder wins over 7z: with PATH "/a:/b", /a/7z and
  // /b/7zz, the answer is /b/7zz.
  for (const char* name : {"7zz", "7z"}) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::filesystem::path dir(std::string(rest.substr(0, colon)));
      if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
      // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing from the last
      // folder's text.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

namespace {

// Writes `files` below "in" of a fresh temp folder, runs `args` there with the files' names appended (so
// the archiver stores them as given) and returns the archive it wrote to "out.zip".
std::string run_archiver(const std::vector<std::pair<std::string, std::string>>& files,
                         std::vector<std::string> args, const char* locale) {
  TempDir dir;
  // The archive's path must precede the names, because both tools take the first name as the
  // archive.
  args.push_back((dir / "out.zip").string());
  for (const auto& [name, data] : files) {
    dir.write(std::filesystem::path("in") / name, data);
    args.push_back(name);
  }
  // Made before the fork: a child of a threaded program may only make async-signal-safe calls.
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited LC_ALL is left out so that the one added below is the sole entry.
    if (locale == nullptr || !std::string_view(*entry).starts_with("LC_ALL=")) entries.emplace_back(*entry);
  }
  if (locale != nullptr) entries.push_back(std::string("LC_ALL=") + locale);
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  const std::string folder = (dir / "in").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork for " + args.front());
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), environment.data());
    ::_exit(127);  // the tool is missing or cannot run
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::system_error(errno, std::generic_category(), "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args.front() + " failed: " + child_end_text(status));
  // The bytes are read before dir is destroyed, which deletes the archive.
  return read_file(dir / "out.zip");
}

}  // namespace

std::string seven_zip_archive(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& method) {
  const std::string tool = find_7zip();
  if (tool.empty()) throw std::runtime_error("7-Zip is not installed");
  return run_archiver(files, {tool, "a", "-tzip", "-mm=" + method, "-mx=1", "-bso0", "-bsp0", "-y"}, nullptr);
}

std::string info_zip_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  return run_archiver(files, {"zip", "-q", "-X"}, "C.UTF-8");
}

}  // namespace hub::test
