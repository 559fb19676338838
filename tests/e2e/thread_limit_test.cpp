// The Hub under the user's process limit (RLIMIT_NPROC), through hub-test-bridge: with every blocking
// thread busy and the system refusing new ones, eight cleanup scans at once neither end the Hub nor go
// unanswered; they wait for the threads it has, and later commands answer too. An install that can have
// no thread of its own succeeds on the worker's, and a start that can have none ends with the setup's
// sentence and code. The limit never binds
// root, so a test run as root starts the bridge as the user "nobody" (setpriv), from copies of the
// programs that user can reach wherever the build tree lies; a limit of one task is below what the bridge
// alone runs, whoever else runs as that user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "support/another_user.h"
#include "support/bridge_process.h"
#include "support/demo_catalog.h"
#include "support/https_server.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr uid_t nobody = 65534;
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* prlimit = "/usr/bin/prlimit";
constexpr int most_scans = 8;

// The requests that hub-test-bridge answers at once: its HTTP server's fixed pool of threads. A request
// beyond them would wait there, before the Hub saw it.
int bridge_request_threads() {
  return static_cast<int>(std::max(8U, std::thread::hardware_concurrency() - 1));
}

// The site's announcements, answered only once the test opens the gate: each call of fetch_messages
// holds one blocking thread of the bridge until then.
class HeldAnnouncements {
 public:
  explicit HeldAnnouncements(test::HttpsServer& site) {
    site.serve("/hub/messages.json", [this](const test::ReceivedRequest&) {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      return test::Reply::with_body("[]");
    });
  }
  ~HeldAnnouncements() { open(); }
  HeldAnnouncements(const HeldAnnouncements&) = delete;
  HeldAnnouncements& operator=(const HeldAnnouncements&) = delete;

  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The bridge's threads whose name begins with `prefix`.
int threads_named(pid_t pid, const std::string& prefix) {
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

// Whether the process `pid` still runs (a process that ended stays a zombie until it is reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] != 'Z';
}

// The lines of the bridge's command trace that are exactly `line`.
int trace_lines(const fs::path& trace, const std::string& line) {
  std::ifstream in(trace);
  int count = 0;
  for (std::string read; std::getline(in, read);) count += read == line ? 1 : 0;
  return count;
}

// One command on a thread of its own; the answer, or the text of why none came.
class Call {
 public:
  Call(const test::BridgeProcess& bridge, std::string command)
      : thread_([this, &bridge, command = std::move(command)] {
          try {
            answer_ = bridge.invoke(command);
          } catch (const std::exception& failure) {
            answer_ = Value{{"no answer", failure.what()}};
          }
        }) {}
  const Value& answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  Value answer_;
  std::jthread thread_;
};

// Lowers the soft process limit of `pid`, which runs as `user`, to `soft` tasks. Only that user or a
// holder of CAP_SYS_RESOURCE may, which a container's root may lack: a child process becomes the user
// first. Between fork and exec only system calls run.
bool lower_process_limit(pid_t pid, uid_t user, rlim_t soft) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() != user && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
      ::_exit(2);
    }
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &limit) != 0) ::_exit(3);
    limit.rlim_cur = soft;
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A home for a bridge that the process limit binds: its files, and the launcher that runs it as "nobody"
// when the test runs as root, whom the limit never binds.
class ThreadLimit : public ::testing::Test {
 protected:
  ThreadLimit() {
    // The bridge may not read the server's own folder: it gets a copy of the CA.
    fs::copy_file(site.ca_file(), ca);
    for (const char* folder : {"config", "data", "wine", "tmp", "plugins"})
      fs::create_directories(home / folder);
  }

  // As root, the suite's copies of the programs for "nobody", once: the build tree may lie where that
  // user cannot enter. The home it is given lies in the temp folder, which that user must reach too.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    closed_ = test::closed_to_others(fs::temp_directory_path());
    if (!closed_) {
      programs_ = std::make_unique<test::ProgramsForAnotherUser>(
          std::vector<fs::path>{HUB_EXECUTABLE, HUB_TEST_BRIDGE});
    }
  }
  static void TearDownTestSuite() { programs_.reset(); }

  void SetUp() override {
    if (closed_) GTEST_SKIP() << test::skipped(test::closed_temp_folder(*closed_));
    ASSERT_TRUE(::geteuid() != 0 || programs_) << "the programs could not be copied for nobody";
  }

  // The program that the bridge's user runs for `built`, a program of the build tree.
  static std::string program(const char* built) { return programs_ ? (*programs_)[built].string() : built; }

  // Once the home holds everything the test makes before the bridge starts: the launcher of the bridge.
  std::vector<std::string> as_limited_user() {
    if (user != 0) return {};
    user = nobody;
    EXPECT_TRUE(fs::exists(setpriv)) << "setpriv (util-linux) is missing";
    // Every folder of the home belongs to that user, so the bridge can write its files there.
    test::give_to(home.path(), nobody);
    return {setpriv, "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
            "--clear-groups", "--"};
  }

  std::map<std::string, std::string> environment() const {
    return {{"OSTREVAN_HUB_SITE", site.base_url()},
            {"OSTREVAN_HUB_CA_FILE", ca.string()},
            {"OSTREVAN_HUB_TRACE_COMMANDS", trace.string()}};
  }

  static inline std::optional<fs::path> closed_;
  static inline std::unique_ptr<test::ProgramsForAnotherUser> programs_;
  test::TempDir home;
  test::HttpsServer site;
  const fs::path ca = home / "ca.pem";
  const fs::path trace = home / "trace";
  uid_t user = ::geteuid();
};

TEST_F(ThreadLimit, ScansWaitForTheThreadsTheHubHasWhenNoNewOneStarts) {
  const std::vector<std::string> launcher = as_limited_user();
  // Declared before the gate, which opens when the test ends however it ends, so they all answer.
  std::vector<std::unique_ptr<Call>> held;
  std::vector<std::unique_ptr<Call>> scans;
  HeldAnnouncements announcements(site);
  test::BridgeProcess bridge(program(HUB_TEST_BRIDGE), home.path(), environment(), launcher);

  // A command answers once the setup step has returned: the install worker's thread has started.
  ASSERT_TRUE(bridge.invoke("get_install_queue").contains("ok"));
  // Every blocking thread of the bridge waits for the site's announcements.
  do {
    held.push_back(std::make_unique<Call>(bridge, "fetch_messages"));
    announcements.wait_for_arrivals(static_cast<int>(held.size()));
  } while (static_cast<int>(held.size()) < threads_named(bridge.pid(), "hub-block-"));
  // The scans, and one command sent while they wait, each hold a thread of the bridge's HTTP server too.
  const int concurrent_scans =
      std::min(most_scans, bridge_request_threads() - static_cast<int>(held.size()) - 1);
  ASSERT_GT(concurrent_scans, 1);

  // From now on the system starts no thread for the bridge.
  ASSERT_TRUE(lower_process_limit(bridge.pid(), user, 1));

  for (int i = 0; i < concurrent_scans; ++i)
    scans.push_back(std::make_unique<Call>(bridge, "scan_plugin_cleanup"));
  // A synchronous command sent after the bridge has taken every scan answers while they all wait.
  while (trace_lines(trace, "call scan_plugin_cleanup") < concurrent_scans) {
    ASSERT_TRUE(running(bridge.pid())) << "the bridge ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between looks at the trace
  }
  const Value queue = bridge.invoke("get_install_queue");
  EXPECT_TRUE(queue.contains("ok")) << queue.dump();

  announcements.open();
  for (auto& call : held) EXPECT_TRUE(call->answer().contains("ok")) << call->answer().dump();
  for (auto& scan : scans) {
    const Value& answer = scan->answer();
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(answer["ok"]["entries"].is_array()) << answer.dump();
  }
  // The Hub goes on with the threads it had.
  const Value later = bridge.invoke("scan_plugin_cleanup");
  EXPECT_TRUE(later.contains("ok")) << later.dump();
  EXPECT_TRUE(bridge.invoke("get_install_queue").contains("ok"));
  EXPECT_TRUE(running(bridge.pid()));
}

// With the limit lowered so that the bridge can start no thread at all, an install into a custom folder
// still succeeds: the download's digest, the extraction and the verification each run on the install
// worker's own thread when the system refuses them one of their own.
TEST_F(ThreadLimit, AnInstallWithNoThreadToSpareSucceedsOnTheWorkersOwnThread) {
  const test::DemoRelease release{"GRANVEK", "1.2.0"};
  test::publish_demo_releases(site, {release});
  const std::vector<std::string> launcher = as_limited_user();
  test::BridgeProcess bridge(program(HUB_TEST_BRIDGE), home.path(), environment(), launcher);
  const Value located = bridge.invoke("set_install_location", {{"path", (home / "plugins").string()}});
  ASSERT_TRUE(located.contains("ok")) << located.dump();
  // A command answers once the setup step has returned: the install worker's thread has started.
  ASSERT_TRUE(bridge.invoke("get_install_queue").contains("ok"));

  ASSERT_TRUE(lower_process_limit(bridge.pid(), user, 1));
  const Value queued =
      bridge.invoke("enqueue_install_jobs", {{"requests", {test::install_request(release)}}});
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  const Value snapshot = bridge.wait_for_queue(test::queue_settled);
  ASSERT_EQ(snapshot["jobs"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["jobs"][0]["status"], "succeeded") << snapshot.dump();
  const fs::path executable = home / "plugins" / "GRANVEK.vst3" / "Contents" / "x86_64-win" / "GRANVEK.vst3";
  EXPECT_TRUE(fs::is_regular_file(executable)) << executable;
  EXPECT_TRUE(running(bridge.pid()));
}

// A start that can have no thread at all ends at its first one with the setup's sentence and code 101
// instead of an abort: the Hub's is the thread that builds its application context, the bridge's (which
// builds the context on its own thread) the command thread.
TEST_F(ThreadLimit, AStartThatCannotHaveItsFirstThreadEndsWithTheSetupSentenceAndCode101) {
  struct Case {
    const char* executable;
    const char* sentence;
  };
  const Case cases[] = {
      {HUB_EXECUTABLE, "Hub setup failed: could not start the thread that builds the application context: "},
      {HUB_TEST_BRIDGE, "Hub setup failed: could not assemble the Hub: "},
  };
  std::vector<std::string> launcher = as_limited_user();
  ASSERT_TRUE(fs::exists(prlimit)) << "prlimit (util-linux) is missing";
  launcher.insert(launcher.end(), {prlimit, "--nproc=1", "--"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const test::EndedStart ended = test::start_expecting_exit(
        program(c.executable), test::bridge_environment(home.path(), environment()), home / "stderr",
        launcher);
    EXPECT_FALSE(ended.listened);
    EXPECT_EQ(ended.exit_code, 101) << ended.standard_error;
    EXPECT_TRUE(ended.standard_error.starts_with(c.sentence)) << ended.standard_error;
    EXPECT_FALSE(fs::exists(home / "config" / "com.dadezazuz.hub" / "install-queue.json"));
  }
}

}  // namespace
}  // namespace hub
