#include "support/seven_zip.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "support/temp_dir.h"

namespace hub::test {

std::string find_7zip() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const char* name : {"7zz", "7z"}) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::filesystem::path dir(std::string(rest.substr(0, colon)));
      if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return (dir / name).string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

std::string seven_zip_archive(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& method) {
  const std::string tool = find_7zip();
  if (tool.empty()) throw std::runtime_error("7-Zip is not installed");
  TempDir dir;
  std::vector<std::string> args = {tool,    "a",     "-tzip", "-mm=" + method,           "-mx=1",
                                   "-bso0", "-bsp0", "-y",    (dir / "out.zip").string()};
  for (const auto& [name, data] : files) {
    dir.write(std::filesystem::path("in") / name, data);
    args.push_back(name);  // relative to "in", the child's working folder, so 7-Zip stores it as given
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir((dir / "in").c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("7-Zip failed");
  }
  return read_file(dir / "out.zip");
}

}  // namespace hub::test
