// The harness of the whole-program kill tests: hub-test-bridge as a child process that the test kills,
// or that kills itself at a named step; the elevated helpers it started that still run; and what a
// plugin folder and installed.json hold afterwards, judged against the demo releases of one product.
// Test code only; header-only (links cpp-httplib). The thread that made a Bridge drives it.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "platform/json/json.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub::test {

// One run of the bridge as a child process, with its own environment; `kill_step` arms the kill point
// of that name (OSTREVAN_HUB_KILL_AT), which the elevated helper inherits.
class Bridge {
 public:
  Bridge(const TempDir& home, const HttpsServer& site, const std::string& kill_step = "") {
    std::map<std::string, std::string> variables = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                    {"WINEPREFIX", (home / "wine").string()},
                                                    {"TMPDIR", (home / "tmp").string()},
                                                    {"OSTREVAN_HUB_SITE", site.base_url()},
                                                    {"OSTREVAN_HUB_CA_FILE", site.ca_file().string()},
                                                    {"OSTREVAN_HUB_KILL_AT", kill_step}};
    const StartedBridge started = start_bridge(HUB_TEST_BRIDGE, variables);
    pid_ = started.pid;
    port_ = started.port;
    const pid_t child = pid_;
    ended_ = std::async(std::launch::async, [child] {
      int status = 0;
      waitpid(child, &status, 0);
      return status;
    });
  }
  ~Bridge() { kill_now(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  json::Value invoke(const std::string& command, const json::Value& args = json::Value::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto response = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    if (!response) throw std::runtime_error("no answer to " + command);
    auto answer = json::parse(response->body);
    if (!answer) throw std::runtime_error("not JSON: " + response->body);
    return *answer;
  }

  // The same, or none when no answer came: the bridge ended first, such as at a kill point that the
  // command's own work reached before the answer was written.
  std::optional<json::Value> try_invoke(const std::string& command,
                                        const json::Value& args = json::Value::object()) {
    try {
      return invoke(command, args);
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ended_.wait();
    pid_ = -1;
  }

  // Waits (at most a minute) for the bridge to end by itself; true when SIGKILL ended it. A bridge that
  // is still running afterwards is killed.
  bool wait_for_own_kill() {
    if (pid_ <= 0) return false;
    if (ended_.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      kill_now();
      return false;
    }
    const int status = ended_.get();
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // How the wait for a job's end came out.
  struct JobEnd {
    std::optional<json::Value> job;  // the job once it ended; none when the bridge ended first
    bool killed = false;             // the bridge ended, by SIGKILL
  };

  // Waits (at most two minutes) until the job `id` has ended in the queue, or the bridge itself has
  // ended (a kill point it reached). The bridge is killed when neither came in time.
  JobEnd wait_for_end_of(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (ended_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
        const int status = ended_.get();
        pid_ = -1;
        return {std::nullopt, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
      }
      json::Value queue;
      try {
        queue = invoke("get_install_queue");
      } catch (const std::runtime_error&) {
        continue;  // the bridge is ending: the next look sees it ended
      }
      if (!queue.contains("ok")) continue;
      for (const json::Value& job : queue["ok"]["jobs"]) {
        if (job["id"] == id && job["status"] != "queued" && job["status"] != "running") return {job, false};
      }
    }
    kill_now();
    return {};
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::future<int> ended_;  // the child's wait status once it has ended and been reaped
};

// The elevated helpers that a bridge of `home` started and that still run (a zombie has ended): the
// helper carries the helper switch among its arguments and its Hub's Wine prefix in its environment.
inline std::vector<pid_t> running_helpers(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const std::string prefix = "WINEPREFIX=" + (home / "wine").string();
  const auto fields = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string field; std::getline(in, field, '\0');) out.push_back(field);
    return out;
  };
  std::vector<pid_t> pids;
  std::error_code error;
  for (fs::directory_iterator entries("/proc", error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto argv = fields(entries->path() / "cmdline");
    if (std::find(argv.begin(), argv.end(), "--ostv-vst3-helper") == argv.end()) continue;
    const auto environment = fields(entries->path() / "environ");
    if (std::find(environment.begin(), environment.end(), prefix) == environment.end()) continue;
    std::ifstream stat(entries->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // gone meanwhile
    if (line[close + 2] == 'Z' || line[close + 2] == 'X') continue;
    pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

// Waits (at most two minutes) until no helper of `home` runs: a helper whose Hub died finishes or undoes
// its operation alone, and only then does the folder show what the crash left behind.
inline bool helpers_ended(const std::filesystem::path& home) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!running_helpers(home).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A file's whole content; the empty text when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What installed.json records for `slug` (none: no entry, or no file).
inline std::optional<std::string> recorded_version(const std::filesystem::path& home, std::string_view slug) {
  const std::filesystem::path installed = home / "config" / "com.dadezazuz.hub" / "installed.json";
  if (!std::filesystem::exists(installed)) return std::nullopt;
  auto records = json::parse(read_text(installed));
  if (!records.ok()) throw std::runtime_error("installed.json does not parse: " + records.error());
  if (!records->contains(std::string(slug))) return std::nullopt;
  return (*records)[std::string(slug)].get<std::string>();
}

// The demo releases of one product that a test serves: what a tree on disk is judged against.
struct KnownReleases {
  std::string slug;
  std::vector<std::string> versions;
};

// What a bundle tree beside or at the destination holds.
enum class Holds {
  complete,  // every file of one release, byte for byte, and nothing else
  partial,   // some of the release's files, each byte for byte as one release has it (a cut-off copy or
             // deletion)
  foreign,   // anything else: a mix of releases, a damaged file, a stray name
};
struct TreeLook {
  Holds holds = Holds::foreign;
  std::string version;  // when complete
};

// The files of one release's bundle by their "/"-separated path inside the bundle.
inline std::map<std::string, std::string> release_files(std::string_view slug, const std::string& version) {
  std::map<std::string, std::string> files;
  for (const auto& file : demo::demo_bundle_files(slug, version)) {
    if (file.name.ends_with('/')) continue;
    files[file.name.substr(file.name.find('/') + 1)] = file.data;
  }
  return files;
}

inline TreeLook look_at(const KnownReleases& known, const std::filesystem::path& tree) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator entries(tree, error), end; !error && entries != end;
       entries.increment(error)) {
    if (!entries->is_directory())
      files[entries->path().lexically_relative(tree).generic_string()] =
          entries->is_regular_file() ? read_text(entries->path()) : std::string("(not a file)");
  }
  if (error) return {};
  for (const auto& version : known.versions) {
    if (files == release_files(known.slug, version)) return {Holds::complete, version};
  }
  for (const auto& [name, data] : files) {
    const bool matches = std::any_of(known.versions.begin(), known.versions.end(), [&](const std::string& v) {
      const auto release = release_files(known.slug, v);
      const auto found = release.find(name);
      return found != release.end() && found->second == data;
    });
    if (!matches) return {};
  }
  return {Holds::partial, ""};
}

// The plugin folder after a round: the destination and its leftover siblings.
struct FolderLook {
  std::optional<TreeLook> destination;  // none: nothing at the destination
  std::vector<std::pair<std::filesystem::path, TreeLook>> backups;
  std::vector<std::pair<std::filesystem::path, TreeLook>> stages;
};

inline FolderLook look_at_folder(const KnownReleases& known, const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  FolderLook look;
  if (fs::exists(fs::symlink_status(destination))) look.destination = look_at(known, destination);
  const std::string name = destination.filename().string();
  if (!fs::exists(destination.parent_path())) return look;  // a first install cut off before it made it
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
    const std::string sibling = entry.path().filename().string();
    if (sibling.starts_with("." + name + ".backup-"))
      look.backups.emplace_back(entry.path(), look_at(known, entry));
    if (sibling.starts_with("." + name + ".stage-"))
      look.stages.emplace_back(entry.path(), look_at(known, entry));
  }
  return look;
}

inline std::string describe(const std::vector<std::pair<std::filesystem::path, TreeLook>>& trees) {
  std::string text;
  for (const auto& [path, look] : trees) {
    text += path.filename().string() + "=" +
            (look.holds == Holds::complete  ? look.version
             : look.holds == Holds::partial ? "partial"
                                            : "foreign") +
            " ";
  }
  return text;
}

// The bundle of `slug` in the machine-wide folder's Ostrevan subfolder of a bridge's home.
inline std::filesystem::path system_bundle(const TempDir& home, std::string_view slug) {
  return home / "wine" / "drive_c" / "Program Files" / "Common Files" / "VST3" / "Ostrevan" /
         (demo::demo_display_name(slug) + ".vst3");
}

// The arguments of enqueue_install_jobs for one job of `slug`; `version` for a job that brings one.
inline json::Value one_job(std::string_view slug, const std::string& action,
                           const std::optional<std::string>& version) {
  json::Value request = {{"slug", std::string(slug)}, {"name", std::string(slug)}, {"action", action}};
  if (version) {
    request["formats"] = json::Value::array({"vst3"});
    request["version"] = *version;
  }
  return {{"requests", json::Value::array({request})}};
}

// Enqueues one job of `slug`; the enqueue's answer.
inline json::Value enqueue(Bridge& bridge, std::string_view slug, const std::string& action,
                           const std::optional<std::string>& version) {
  return bridge.invoke("enqueue_install_jobs", one_job(slug, action, version));
}

}  // namespace hub::test
