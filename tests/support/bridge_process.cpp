/*
 * Starts a bridge executable as a child process and drives it with JSON commands over loopback
 * HTTP. spawn_bridge forks the child and reads the first line of its standard output; start_bridge
 * and start_expecting_exit both build on it and tell a listening child from one that ended by that
 * line's prefix. BridgeProcess takes the process id and port from start_bridge, posts its commands
 * to that port, and kills and reaps the child when it is destroyed.
 */
#include "support/bridge_process.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_end.h"

namespace hub::test {

namespace fs = std::filesystem;

namespace {

struct Spawned {
  pid_t pid = -1;
  std::string first_line;  // the first line of standard output, or all of it when it closed earlier
};

// Blocks without a time limit until the child ends its first line or its standard output closes.
// The child is not reaped here: each caller has to call waitpid.
Spawned spawn_bridge(const std::string& executable, const std::map<std::string, std::string>& variables,
                     const std::optional<fs::path>& stderr_file, const std::vector<std::string>& launcher) {
  // Everything the child needs is made here: between fork and exec a child of a threaded program may
  // only make async-signal-safe calls, since another thread may have held the allocator's or the
  // environment's lock at the fork, and a malloc or setenv in the child would then wait for ever.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An inherited entry that `variables` overrides is left out, so that its name does not occur
    // twice: with TMPDIR in `variables`, "TMPDIR=/tmp" is dropped. An entry without '=' is
    // compared whole.
    if (!variables.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> environment;
  // These pointers lead into the strings of `entries`, which must not change any more before the
  // exec.
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::vector<std::string> words = launcher;
  // Port 0 lets the system choose a free port, which the first line then reports. The program is
  // the first word, the launcher's when there is one; execve does not search PATH for it.
  words.insert(words.end(), {executable, "--port", "0"});
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  const std::string program = words.front();

  const std::string error_path = stderr_file ? stderr_file->string() : std::string();

  int out[2];
  // O_CLOEXEC keeps a child that another thread starts meanwhile from holding the write end past
  // its exec, which would delay the end of file below. The copy that dup2 makes lacks the flag and
  // so survives this child's exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = fork();
  if (pid < 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    close(out[0]);
    close(out[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (!error_path.empty()) {
      const int error_fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (error_fd < 0 || dup2(error_fd, STDERR_FILENO) < 0) _exit(127);
    }
    execve(program.c_str(), arguments.data(), environment.data());
    // _exit runs no exit handlers and flushes no buffers copied from the parent. The parent sees
    // an empty first line.
    _exit(127);
  }
  // While the parent held its own write end, read would never report the end of a child that
  // printed no line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // The pipe has no reader from here on: a later write by the child to its standard output raises
  // SIGPIPE, or fails with EPIPE where that is ignored.
  close(out[0]);
  return Spawned{pid, line};
}

constexpr std::string_view listening_prefix = "listening on 127.0.0.1:";

}  // namespace

StartedBridge start_bridge(const std::string& executable, const std::map<std::string, std::string>& variables,
                           const std::vector<std::string>& launcher) {
  const Spawned spawned = spawn_bridge(executable, variables, std::nullopt, launcher);
  if (!spawned.first_line.starts_with(listening_prefix)) {
    ::kill(spawned.pid, SIGKILL);
    // A child that had already ended keeps its process id and exit status until this call, so the
    // message can still say "exit code 127" after a failed exec.
    int status = 0;
    waitpid(spawned.pid, &status, 0);
    throw std::runtime_error("the bridge did not start (" + child_end_text(status) +
                             "): " + spawned.first_line);
  }
  return StartedBridge{spawned.pid, std::stoi(spawned.first_line.substr(listening_prefix.size()))};
}

EndedStart start_expecting_exit(const std::string& executable,
                                const std::map<std::string, std::string>& variables,
                                const fs::path& stderr_file, const std::vector<std::string>& launcher) {
  const Spawned spawned = spawn_bridge(executable, variables, stderr_file, launcher);
  EndedStart ended;
  ended.listened = spawned.first_line.starts_with(listening_prefix);
  // Only a listening child is killed. The other is left to end by itself, so that its own exit
  // code is what waitpid reports.
  if (ended.listened) ::kill(spawned.pid, SIGKILL);
  int status = 0;
  waitpid(spawned.pid, &status, 0);
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  // Read after the reaping, when the child has written all it will.
  std::ifstream in(stderr_file, std::ios::binary);
  ended.standard_error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return ended;
}

std::map<std::string, std::string> bridge_environment(const fs::path& home,
                                                      const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> variables = {
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"WINEPREFIX", (home / "wine").string()},
      {"TMPDIR", (home / "tmp").string()},
  };
  for (const auto& [name, value] : environment) variables[name] = value;
  fs::create_directories(home / "tmp");
  return variables;
}

BridgeProcess::BridgeProcess(const std::string& executable, const fs::path& home,
                             const std::map<std::string, std::string>& environment,
                             const std::vector<std::string>& launcher) {
  const StartedBridge started = start_bridge(executable, bridge_environment(home, environment), launcher);
  // Set only after a successful start. When start_bridge throws, it has already reaped the child,
  // and this destructor does not run.
  pid_ = started.pid;
  port_ = started.port;
}

BridgeProcess::~BridgeProcess() { kill_now(); }

json::Value BridgeProcess::invoke(const std::string& command, const json::Value& args) const {
  return invoke_raw(command, args.dump());
}

json::Value BridgeProcess::invoke_raw(const std::string& command, const std::string& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  // The body is parsed whatever the HTTP status; only a missing answer or one that is not JSON
  // throws.
  auto response = client.Post(("/invoke/" + command).c_str(), body, "application/json");
  if (!response)
    throw std::runtime_error("no answer to " + command + ": " + httplib::to_string(response.error()));
  auto answer = json::parse(response->body);
  if (!answer) throw std::runtime_error("not JSON: " + response->body);
  return *answer;
}

json::Value BridgeProcess::wait_for_queue(const std::function<bool(const json::Value&)>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    auto queue = invoke("get_install_queue");
    if (!queue.contains("ok")) throw std::runtime_error("get_install_queue: " + queue.dump());
    // The last snapshot is also returned when the minute is over, so a caller has to check it
    // again.
    if (done(queue["ok"]) || std::chrono::steady_clock::now() > deadline) return queue["ok"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BridgeProcess::kill_now() {
  // kill with 0 or -1 would signal a whole group of processes. The reset below makes a second
  // call, such as the destructor's, do nothing, since the system may reuse a reaped id.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool queue_settled(const json::Value& snapshot) {
  const auto& jobs = snapshot["jobs"];
  // No jobs counts as not settled, so a wait does not end before the first job appears.
  if (jobs.empty()) return false;
  for (const auto& job : jobs) {
    if (job["status"] == "queued" || job["status"] == "running") return false;
  }
  return true;
}

}  // namespace hub::test
