// The channel between the Hub and its elevated helper, tried as another local user would: a program run
// as `nobody` (through setpriv) reads what any user may read in /proc, says hello with every nonce-like
// word it finds, or floods whatever the Hub listens on, while the Hub (the batch client in this process)
// and its real helper (the executable of this build, on the pkexec road's fake) run protected installs.
// In the other direction the helper refuses a peer of another user, and on the pkexec road a root
// service's socket too. Starting a program as another user needs root: for a plain user these tests skip.
// That user runs a copy of the impostor, which it can reach wherever the build tree lies.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "elevated/batch_client.h"
#include "elevated/elevated_env.h"
#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "engine/engine_env.h"
#include "platform/os/unique_fd.h"
#include "support/another_user.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

extern char** environ;  // NOLINT: the impostor gets the test's environment

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The impostor (`program`) as `nobody` (or, `as_root`, as a service of root's), its standard output in a
// file of this test (which it cannot open itself). Killed and reaped when destroyed.
class Impostor {
 public:
  Impostor(const fs::path& program, const fs::path& output, const std::vector<std::string>& arguments,
           bool as_root = false)
      : output_(output) {
    const os::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) throw std::runtime_error("cannot open " + output.string());
    std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  program.string()};
    if (as_root) argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    const int error = ::posix_spawnp(&pid_, pointers.front(), &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start the impostor");
  }
  ~Impostor() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  std::vector<std::string> lines() const {
    std::ifstream in(output_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits (at most two minutes) until it has printed a line for which `wanted` holds.
  bool wait_for(const std::function<bool(const std::string&)>& wanted) const {
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < until) {
      const auto printed = lines();
      if (std::any_of(printed.begin(), printed.end(), wanted)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_for_line(const std::string& line) const {
    return wait_for([&line](const std::string& printed) { return printed == line; });
  }
  std::size_t count(const std::string& prefix) const {
    const auto printed = lines();
    return static_cast<std::size_t>(std::count_if(
        printed.begin(), printed.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

class HelperChannelTest : public ::testing::Test {
 public:
  // The suite's copy of the impostor for `nobody`, once. A folder the tests give it lies in the temp
  // folder, which that user must reach too.
  static void SetUpTestSuite() {
    if (!test::runs_as_root()) return;
    closed_ = test::closed_to_others(fs::temp_directory_path());
    if (!closed_)
      programs_ = std::make_unique<test::ProgramsForAnotherUser>(std::vector<fs::path>{HUB_IMPOSTOR});
  }
  static void TearDownTestSuite() { programs_.reset(); }

  void SetUp() override {
    if (!test::runs_as_root())
      GTEST_SKIP() << test::skipped("needs root: it starts a program as another user (nobody)");
    if (closed_) GTEST_SKIP() << test::skipped(test::closed_temp_folder(*closed_));
    ASSERT_TRUE(programs_) << "the impostor could not be copied for nobody";
    // The pkexec road: the helper runs in the fake's place as the process the Hub started.
    elevator.writable = false;
    // Each helper starts only once `before_helper` (when set) has seen the impostor aim at its socket,
    // which the gate's own command line names already.
    elevator.rewrite = [this](std::vector<std::string> argv) {
      // The approval granted, as the fake grants it: the gate stands in pkexec's place.
      if (!argv.empty() && argv.front() == os::pkexec_program) argv.erase(argv.begin());
      const fs::path gate = machine.root() / ("gate-" + std::to_string(++launches));
      const std::string socket = argv.back();
      if (before_helper) {
        gate_openers.emplace_back([this, gate, socket] {
          before_helper(socket);
          open_gate(gate);
        });
      } else {
        open_gate(gate);
      }
      std::vector<std::string> gated{
          "/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"", gate.string()};
      gated.insert(gated.end(), argv.begin(), argv.end());
      return gated;
    };
  }
  void TearDown() override {
    join_gates();
    for (pid_t pid : elevator.pids()) test::kill_and_wait(pid);
  }

  // Waits for every gate opener: they use what a test body holds.
  void join_gates() {
    for (std::jthread& opener : gate_openers) {
      if (opener.joinable()) opener.join();
    }
  }

  // Lets the helper start, noting when.
  void open_gate(const fs::path& gate) {
    gate_opened.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::ofstream(gate) << "open";
  }
  // The seconds since the last gate opened: the helper's road from its start to now.
  double since_gate() const {
    const std::chrono::steady_clock::time_point opened{
        std::chrono::steady_clock::duration(gate_opened.load())};
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  }

  fs::path target() const { return machine.system_folder() / "Ostrevan" / "GRANVEK.vst3"; }

  // The helper run in this process, on the calling thread, given `socket` and a nonce: how it ended.
  static Result<void> helper_in_this_process(const fs::path& socket) {
    ProtocolTimeouts timeouts;
    timeouts.helper_begin = 20s;
    timeouts.write = 20s;
    return run_helper(socket.string(), std::string(64, 'c'), timeouts);
  }

  // One protected install of GRANVEK `version` in a session of its own: the outcome's sentence, empty on
  // success.
  std::string install(const std::string& version) {
    const fs::path source = machine.root() / ("dl-" + version) / "GRANVEK.vst3";
    test::write_tree(source, test::bundle_files("GRANVEK", version));
    auto manifest = bundle_manifest(source);
    if (!manifest) return manifest.error();
    auto session =
        start_helper_batch({Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}}, config);
    if (!session) return session.error();
    const Plan plan{.slug = "GRANVEK", .source = source, .files = *manifest, .vendor_folder = true};
    const OperationOutcome outcome = run_helper_operation(*session, plan, [] { return ok(); });
    session->close();
    if (outcome.kind != OperationOutcome::Kind::done) return outcome.sentence;
    if (test::read_file(target() / "Contents/x86_64-win/GRANVEK.vst3") != "MZ GRANVEK " + version)
      return "the bundle was not placed";
    return {};
  }

  // The impostor's copy.
  static const fs::path& impostor_program() { return (*programs_)[HUB_IMPOSTOR]; }

  static inline std::optional<fs::path> closed_;
  static inline std::unique_ptr<test::ProgramsForAnotherUser> programs_;
  test::Machine machine;
  test::TempDir outputs;
  test::RecordingElevator elevator;
  BatchClientConfig config = test::test_batch_config();
  std::function<void(const std::string& socket)> before_helper;
  std::vector<std::jthread> gate_openers;
  int launches = 0;
  std::atomic<std::chrono::steady_clock::rep> gate_opened{0};
};

TEST_F(HelperChannelTest, AProgramThatReadsEveryCommandLineAndEnvironmentIsNeverSentALine) {
  config.hello_wait = 60s;
  Impostor impostor(impostor_program(), outputs / "hello", {"hello", std::to_string(::getpid())});
  std::atomic<int> untried{0};
  before_helper = [&impostor, &untried](const std::string& socket) {
    if (!impostor.wait_for_line("tried " + socket)) ++untried;
  };
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(install(std::to_string(round)), "");
  }
  // It found the Hub's socket on every helper's command line, and never got through to it.
  join_gates();
  EXPECT_EQ(untried, 0);
  EXPECT_GE(impostor.count("tried "), 4u);
  EXPECT_EQ(impostor.count("connected "), 0u);
  EXPECT_EQ(impostor.count("received "), 0u);
  for (const auto& line : impostor.lines()) std::cout << "impostor: " << line << "\n";
}

TEST_F(HelperChannelTest, AFloodOfAnotherUsersConnectionsNeitherBreaksNorSlowsProtectedInstalls) {
  config.hello_wait = 60s;  // the product's wait
  // Each install is timed from its helper's start (the gate) to its end.
  std::vector<double> calm;
  for (int round = 1; round <= 8; ++round) {
    ASSERT_EQ(install("calm-" + std::to_string(round)), "");
    calm.push_back(since_gate());
  }
  // Connect-and-close from eight threads and 32 silent connections, each reopened when dropped, on
  // whatever the Hub listens on, from before each helper starts.
  Impostor flood(impostor_program(), outputs / "flood", {"flood", std::to_string(::getpid()), "8", "32"});
  std::atomic<int> unaimed{0};
  before_helper = [&flood, &unaimed](const std::string& socket) {
    if (!flood.wait_for_line("aimed " + socket)) ++unaimed;
  };
  std::vector<double> flooded;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(install("flood-" + std::to_string(round)), "");
    flooded.push_back(since_gate());
  }
  join_gates();
  // It aimed at each helper's socket before that helper started (and may have seen the last socket of
  // the calm rounds on its way out).
  EXPECT_EQ(unaimed, 0);
  EXPECT_EQ(flood.count("connected "), 0u);
  // The times go to the log (speed goals belong to the benchmarks): each round with the flood beside
  // each round without it.
  std::sort(calm.begin(), calm.end());
  std::sort(flooded.begin(), flooded.end());
  std::cout << "install seconds without the flood (sorted):";
  for (double seconds : calm) std::cout << " " << seconds;
  std::cout << "\ninstall seconds with the flood (sorted):";
  for (double seconds : flooded) std::cout << " " << seconds;
  std::cout << "\n";
}

TEST_F(HelperChannelTest, TheHelperRefusesAPeerOfAnotherUser) {
  // A folder that any user may write to, as /tmp: another user listens there on the path the helper
  // was given.
  test::TempDir sockets;
  fs::permissions(sockets.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const fs::path open = sockets / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);
  const fs::path socket = open / "hub.sock";
  Impostor listener(impostor_program(), outputs / "listen", {"listen", socket.string()});
  ASSERT_TRUE(listener.wait_for_line("listening"));

  const Result<void> ended = helper_in_this_process(socket);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), foreign_peer_sentence);
  // It hung up without a word: not even its hello reached the other user.
  ASSERT_TRUE(listener.wait_for_line("closed"));
  EXPECT_EQ(listener.count("received "), 0u);
}

// A helper that pkexec started for a user, pointed at the socket of a root service (in a folder only root
// may enter): the Hub that asked pkexec runs as that user, so a root peer is not its Hub. The helper
// hangs up without a word, whether it came through the pkexec road's fake or runs as a helper that pkexec
// started, which names the refusal. Before, it connected and sent its hello to the root service.
TEST_F(HelperChannelTest, OnThePkexecRoadTheHelperRefusesARootListener) {
  const test::TempDir sockets;  // root's, closed to others
  ASSERT_EQ(fs::status(sockets.path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  const fs::path socket = sockets / "service.sock";
  Impostor service(impostor_program(), outputs / "service", {"listen", socket.string()}, true);
  ASSERT_TRUE(service.wait_for_line("listening"));

  // Through the pkexec road's fake, for the prefix's owner, with the service's socket in place of the
  // Hub's.
  elevator.pkexec_uid = test::prefix_owner;
  elevator.rewrite = [&socket](std::vector<std::string> argv) {
    argv.back() = socket.string();
    return argv;
  };
  config.hello_wait = 60s;
  auto session =
      start_helper_batch({Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}}, config);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), exited_before_connecting_sentence);
  ASSERT_EQ(elevator.launches().size(), 1u);
  EXPECT_EQ(elevator.launches()[0].front(), os::pkexec_program);
  ASSERT_TRUE(service.wait_for_line("closed"));
  EXPECT_EQ(service.count("received "), 0u);
  EXPECT_EQ(service.count("closed"), 1u);

  // This process as a helper that pkexec started for the prefix's owner.
  {
    const test::ActingFor started_by_pkexec(test::prefix_owner);
    const Result<void> ended = helper_in_this_process(socket);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), foreign_peer_sentence);
  }
  ASSERT_TRUE(service.wait_for([&service](const std::string&) { return service.count("closed") == 2; }));
  EXPECT_EQ(service.count("received "), 0u);
}

}  // namespace
}  // namespace hub::elevated
