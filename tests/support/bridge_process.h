// hub-test-bridge as a child process for whole-program tests: started with its own environment (the
// application-data, Wine prefix and temp folders under one home, the site and CA of a loopback HTTPS
// server), driven by commands, ended with SIGKILL. Test code only; the calling thread owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace hub::test {

// A bridge just started: its process and the port it listens on.
struct StartedBridge {
  pid_t pid = -1;
  int port = 0;
};

// Starts `executable --port 0` with this process's environment and `variables` on top, and waits for
// its "listening on" line; with a `launcher` (a program by its absolute path and its switches, such as
// one that runs the rest as another user), that comes first. The caller reaps the child. Safe in a
// program with threads: the child runs nothing but async-signal-safe calls before the exec. Throws
// std::runtime_error when it does not start (the child then is killed and reaped).
StartedBridge start_bridge(const std::string& executable, const std::map<std::string, std::string>& variables,
                           const std::vector<std::string>& launcher = {});

// A start that was expected to end before it listens.
struct EndedStart {
  bool listened = false;  // it printed its "listening on" line after all (it was then killed)
  int exit_code = -1;     // its exit code when it ended by itself; -1 when a signal ended it
  std::string standard_error;
};

// Starts `executable --port 0` as start_bridge does (through `launcher` when one is given), with its
// standard error going to `stderr_file`, and waits until its standard output closes: the child has
// ended, or it has listened. Throws std::runtime_error when it cannot be started.
EndedStart start_expecting_exit(const std::string& executable,
                                const std::map<std::string, std::string>& variables,
                                const std::filesystem::path& stderr_file,
                                const std::vector<std::string>& launcher = {});

// The environment that BridgeProcess gives a bridge under `home`, `environment` on top.
std::map<std::string, std::string> bridge_environment(const std::filesystem::path& home,
                                                      const std::map<std::string, std::string>& environment);

class BridgeProcess {
 public:
  // Starts `executable --port 0` with XDG_CONFIG_HOME, XDG_DATA_HOME, WINEPREFIX and TMPDIR under
  // `home` (created when missing), then `environment` on top, through `launcher` as start_bridge does;
  // waits for its "listening on" line.
  // Throws std::runtime_error when it does not start.
  BridgeProcess(const std::string& executable, const std::filesystem::path& home,
                const std::map<std::string, std::string>& environment,
                const std::vector<std::string>& launcher = {});
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The answer object of one command: {"ok": result} or {"error": sentence}.
  json::Value invoke(const std::string& command, const json::Value& args = json::Value::object()) const;
  // The same with the body sent as it is.
  json::Value invoke_raw(const std::string& command, const std::string& body) const;
  // Calls get_install_queue until `done` holds for its snapshot (or a minute passed) and returns it.
  json::Value wait_for_queue(const std::function<bool(const json::Value& snapshot)>& done) const;

  // SIGKILL and reap; nothing when it has already ended.
  void kill_now();
  int port() const { return port_; }
  // The bridge's process id, for tests that look at it from outside (/proc); -1 once it was killed.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The queue snapshot holds jobs and none is queued or running.
bool queue_settled(const json::Value& snapshot);

}  // namespace hub::test
