// Start-up of the real Hub against a minimal WebKitGTK window (bench_startup_reference) that serves the
// same page from the same `hub` scheme with the same bridge script: the time from process start to the
// page's first command call, as seen from here (spawn to the first "call " line of the trace file), in
// alternating rounds of one run. Prints the medians and their ratio (goal: the Hub at most 1.3 times
// the reference) and the idle resident memory of both, read the same way: five seconds after the first
// command call, the window process itself and, apart, its WebKit processes (goal: the Hub's window
// process at most 1.15 times the reference's; the reference's page gets no answer to its call).
// Each start gets fresh XDG folders, so no round profits from a previous round's WebKit caches.
// Without a display it re-runs itself under its own X server and session bus (xvfb-run,
// dbus-run-session) with a throw-away home, as the whole-program tests do.
// Usage: bench_startup [rounds, default 5]; HUB_BENCH_STARTUP_ROUNDS also sets the rounds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* inner_marker = "HUB_BENCH_STARTUP_INNER";
constexpr auto start_timeout = 90s;
constexpr auto exit_timeout = 15s;
constexpr auto idle_wait = 5s;

struct Child {
  pid_t pid = -1;
  Clock::time_point started;
};

// Starts `argv` with the current environment plus `extra` ("NAME=value", later entries win).
// Standard error goes to `error_log` when one is given.
std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                           const std::optional<fs::path>& error_log = std::nullopt) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argp;
  std::vector<char*> envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  Child child;
  child.started = Clock::now();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (error_log) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  const int failed = ::posix_spawnp(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
    return std::nullopt;
  }
  return child;
}

// The exit status once the child has ended (within `timeout`), else none.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Ends a child: SIGTERM, then SIGKILL when it does not go. Its exit status.
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (auto code = wait_exit(pid, exit_timeout)) return *code;
  ::kill(pid, SIGKILL);
  return wait_exit(pid, exit_timeout).value_or(-1);
}

// The command of the first "call " line of the trace, none before that line is there.
std::optional<std::string> first_call(const fs::path& trace) {
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("call ")) return line.substr(5);
  }
  return std::nullopt;
}

bool has_call_line(const fs::path& trace) { return first_call(trace).has_value(); }

// Seconds from spawn to the first "call " line of `trace`; none when the child ends or times out first.
std::optional<double> time_to_first_call(const Child& child, const fs::path& trace) {
  const auto deadline = child.started + start_timeout;
  while (Clock::now() < deadline) {
    if (has_call_line(trace)) return std::chrono::duration<double>(Clock::now() - child.started).count();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      if (has_call_line(trace)) return std::chrono::duration<double>(Clock::now() - child.started).count();
      std::fprintf(stderr, "the process ended before the page's first call\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "no page call within %lld s\n", static_cast<long long>(start_timeout.count()));
  return std::nullopt;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), 0 when absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The parent process id of `pid` from /proc/<pid>/stat (the field after the parenthesised name).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// VmRSS of every descendant of `root` (WebKit's web and network processes), in KiB.
long descendants_rss_kib(pid_t root) {
  std::vector<pid_t> family{root};
  std::vector<std::pair<pid_t, pid_t>> links;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::atoi(name.c_str());
    links.emplace_back(pid, parent_of(pid));
  }
  long total = 0;
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [pid, parent] : links) {
      if (parent == family[i]) {
        family.push_back(pid);
        total += status_kib(pid, "VmRSS");
      }
    }
  }
  return total;
}

std::vector<std::string> round_environment(const fs::path& folder) {
  for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(folder / sub);
  fs::permissions(folder / "run", fs::perms::owner_all);
  return {"XDG_CONFIG_HOME=" + (folder / "config").string(), "XDG_DATA_HOME=" + (folder / "data").string(),
          "XDG_CACHE_HOME=" + (folder / "cache").string(), "XDG_RUNTIME_DIR=" + (folder / "run").string()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
  long web_processes_kib = 0;
};

// Prints a child's standard error after it failed.
void show_log(const fs::path& log) {
  std::ifstream in(log);
  std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
}

int measure(int rounds) {
  std::vector<double> hub_times;
  std::vector<double> reference_times;
  std::optional<Memory> memory;
  std::optional<Memory> reference_memory;
  std::string hub_command;
  std::string reference_command;
  // One start of the Hub; the first one also sits idle for the memory reading.
  const auto run_hub = [&](int round) {
    const hub::test::TempDir folder;
    const fs::path trace = folder / "trace";
    auto env = round_environment(folder.path());
    env.push_back("OSTREVAN_HUB_TRACE_COMMANDS=" + trace.string());
    auto child = spawn({HUB_EXECUTABLE}, env, folder / "stderr");
    if (!child) return false;
    const auto seconds = time_to_first_call(*child, trace);
    if (seconds && !memory) {
      std::this_thread::sleep_for(idle_wait);
      memory = Memory{.rss_kib = status_kib(child->pid, "VmRSS"),
                      .hwm_kib = status_kib(child->pid, "VmHWM"),
                      .web_processes_kib = descendants_rss_kib(child->pid)};
    }
    const int code = stop(child->pid);
    if (!seconds) {
      show_log(folder / "stderr");
      return false;
    }
    if (code != 0) std::fprintf(stderr, "round %d: the Hub exited with %d on SIGTERM\n", round + 1, code);
    hub_times.push_back(*seconds);
    hub_command = first_call(trace).value_or("");
    return true;
  };
  // One start of the reference; the first one stays after its call and sits idle for the memory reading.
  const auto run_reference = [&] {
    const hub::test::TempDir folder;
    const fs::path trace = folder / "trace";
    const bool stay = !reference_memory;
    std::vector<std::string> argv{REFERENCE_EXECUTABLE, trace.string()};
    if (stay) argv.emplace_back("--stay");
    auto child = spawn(argv, round_environment(folder.path()), folder / "stderr");
    if (!child) return false;
    const auto seconds = time_to_first_call(*child, trace);
    if (seconds && stay) {
      std::this_thread::sleep_for(idle_wait);
      reference_memory = Memory{.rss_kib = status_kib(child->pid, "VmRSS"),
                                .hwm_kib = status_kib(child->pid, "VmHWM"),
                                .web_processes_kib = descendants_rss_kib(child->pid)};
    }
    if (stay) {
      stop(child->pid);
    } else if (!wait_exit(child->pid, exit_timeout)) {
      stop(child->pid);
    }
    if (!seconds) {
      show_log(folder / "stderr");
      return false;
    }
    reference_times.push_back(*seconds);
    reference_command = first_call(trace).value_or("");
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    // The order alternates, so neither program always starts on a machine the other has just warmed.
    const bool ok = round % 2 == 0 ? run_hub(round) && run_reference() : run_reference() && run_hub(round);
    if (!ok) return 1;
    std::printf("round %d: hub %.0f ms, reference %.0f ms\n", round + 1, hub_times.back() * 1000,
                reference_times.back() * 1000);
    std::fflush(stdout);
  }
  const double hub = median(hub_times);
  const double reference = median(reference_times);
  std::printf("rounds: %d (medians); both serve the page from hub://app with the real bridge script\n",
              rounds);
  std::printf("first command called: hub `%s`, reference `%s`\n", hub_command.c_str(),
              reference_command.c_str());
  std::printf("hub start to first command call:        %.0f ms\n", hub * 1000);
  std::printf("reference start to first command call:  %.0f ms\n", reference * 1000);
  std::printf("ratio hub/reference:                    %.2f (goal <= 1.30) %s\n", hub / reference,
              hub / reference <= 1.3 ? "ok" : "OVER");
  const auto show = [](const char* who, const Memory& m) {
    std::printf(
        "%s idle resident memory (after %lld s): %.1f MiB (peak %.1f MiB); its WebKit processes %.1f MiB\n",
        who, static_cast<long long>(idle_wait.count()), static_cast<double>(m.rss_kib) / 1024,
        static_cast<double>(m.hwm_kib) / 1024, static_cast<double>(m.web_processes_kib) / 1024);
  };
  if (memory) show("hub      ", *memory);
  if (reference_memory) show("reference", *reference_memory);
  if (memory && reference_memory && reference_memory->rss_kib > 0) {
    const double ratio =
        static_cast<double>(memory->rss_kib) / static_cast<double>(reference_memory->rss_kib);
    std::printf("idle memory ratio hub/reference (window process): %.2f (goal <= 1.15) %s\n", ratio,
                ratio <= 1.15 ? "ok" : "OVER");
    if (reference_memory->web_processes_kib > 0) {
      std::printf("idle memory ratio hub/reference (WebKit processes): %.2f\n",
                  static_cast<double>(memory->web_processes_kib) /
                      static_cast<double>(reference_memory->web_processes_kib));
    }
  }
  return 0;
}

// Runs this program again under its own X server and session bus with a throw-away home.
int run_under_xvfb(char** argv) {
  for (const char* tool : {"Xvfb", "xvfb-run", "xauth", "dbus-run-session"}) {
    const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      std::printf("%s is missing: skipped\n", tool);
      return 0;
    }
  }
  const hub::test::TempDir home;
  std::vector<std::string> args{"dbus-run-session",
                                "--",
                                "xvfb-run",
                                "-a",
                                "-s",
                                "-screen 0 1280x1024x24",
                                fs::read_symlink("/proc/self/exe").string()};
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
  // The WebKit switches are for Xvfb only; the product never sets them.
  // The session bus and X server chatter goes to a log, shown only when the run fails.
  const fs::path log = home / "stderr";
  auto child = spawn(args,
                     {std::string(inner_marker) + "=1", "HOME=" + home.path().string(),
                      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"},
                     log);
  if (!child) return 1;
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) show_log(log);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (const char* env = std::getenv("HUB_BENCH_STARTUP_ROUNDS")) rounds = std::atoi(env);
  if (argc > 1) rounds = std::atoi(argv[1]);
  rounds = std::max(1, rounds);
  if (std::getenv(inner_marker) == nullptr) return run_under_xvfb(argv);
  return measure(rounds);
}
