// The batch client's wait for the helper's hello with a stand-in for the helper: the wait's one limit
// covers the reading of every first line, the first lines of all connections are read at the same time
// so that strays of the Hub's own user never queue the helper behind them, and a listener whose helper
// may still connect is never given up while that helper runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elevated/batch_client.h"
#include "elevated/helper_process.h"
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "support/silent_flood.h"

namespace hub::elevated {
namespace {

using namespace std::chrono_literals;

class HelloWaitTest : public ::testing::Test {
 public:
  HelloWaitTest() {
    config.hello_wait = 300ms;
    // Each start in these tests has a helper that never says hello, unless a test lets the real one
    // run: it runs `stand_in` instead, and the socket it was given is kept.
    elevator.rewrite = [this](std::vector<std::string> argv) {
      std::lock_guard lock(mutex);
      // On the pkexec road the approval is granted, as the fake grants it: what follows runs in its place.
      if (!argv.empty() && argv.front() == os::pkexec_program) argv.erase(argv.begin());
      socket = argv.back();
      nonce = elevator.nonces().back();
      if (on_launch) on_launch(*socket);
      if (helper_gate) {
        // The real helper, once the gate file exists.
        std::vector<std::string> gated{"/bin/sh", "-c",
                                       "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"",
                                       helper_gate->string()};
        gated.insert(gated.end(), argv.begin(), argv.end());
        return gated;
      }
      return stand_in.empty() ? argv : stand_in;
    };
  }
  ~HelloWaitTest() override {
    for (pid_t pid : elevator.pids()) test::kill_and_wait(pid);
  }

  Result<HelperSession> start() {
    return start_helper_batch({Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}}, config);
  }

  std::filesystem::path launched_socket() {
    std::lock_guard lock(mutex);
    return socket.value_or(std::filesystem::path());
  }

  test::Machine machine;
  test::RecordingElevator elevator;
  BatchClientConfig config = test::test_batch_config();
  std::vector<std::string> stand_in{"/bin/sleep", "600"};  // empty: the real helper
  std::function<void(const std::filesystem::path&)> on_launch;
  std::optional<std::filesystem::path> helper_gate;  // the real helper starts once this file exists
  std::mutex mutex;
  std::optional<std::filesystem::path> socket;
  std::string nonce;  // the session nonce the helper was given
};

TEST_F(HelloWaitTest, AfterTheTimeOutTheSocketStaysHeldRefusingConnectionsUntilTheHelperHasEnded) {
  EXPECT_EQ(start().error(), hello_timed_out_sentence);
  const std::filesystem::path socket = launched_socket();
  ASSERT_FALSE(socket.empty());

  // The helper connecting late reaches the Hub, which hangs up without reading; nobody else can make a
  // socket at that path meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    net::Stream late = test::connect_to_socket(socket);
    ASSERT_TRUE(late.is_open());
    ASSERT_FALSE(net::set_receive_timeout(late.fd(), 30s));
    const net::LineRead answer = net::read_line(late.fd(), 4096);
    EXPECT_TRUE(answer.bytes.empty());
    EXPECT_NE(answer.end, net::LineEnd::line_feed);
    EXPECT_NE(answer.error, std::errc::resource_unavailable_try_again);  // closed, not left waiting
  }
  EXPECT_EQ(std::filesystem::status(socket).type(), std::filesystem::file_type::socket);

  // Once the helper has ended, the socket and its folder are removed.
  ASSERT_EQ(elevator.pids().size(), 1u);
  test::kill_and_wait(elevator.pids().front());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::exists(socket.parent_path()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

TEST_F(HelloWaitTest, AHelperThatEndedBeforeItsHelloRemovesTheSocketAtOnce) {
  stand_in = {"/bin/sh", "-c", "exit 0"};
  EXPECT_EQ(start().error(), exited_before_connecting_sentence);
  const std::filesystem::path socket = launched_socket();
  ASSERT_FALSE(socket.empty());
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

TEST_F(HelloWaitTest, TheSocketLiesInAFolderOnlyTheHubsUserMayEnter) {
  std::optional<std::filesystem::perms> folder_mode;
  std::optional<std::filesystem::file_type> socket_type;
  on_launch = [&](const std::filesystem::path& socket) {
    folder_mode = std::filesystem::status(socket.parent_path()).permissions();
    socket_type = std::filesystem::symlink_status(socket).type();
  };
  EXPECT_EQ(start().error(), hello_timed_out_sentence);
  EXPECT_EQ(folder_mode, std::filesystem::perms::owner_all);
  EXPECT_EQ(socket_type, std::filesystem::file_type::socket);
  // Not a word of the nonce on the command line: the helper read it from its standard input.
  ASSERT_EQ(elevator.launches().size(), 1u);
  const auto argv = elevator.launches().front();
  ASSERT_EQ(elevator.nonces().size(), 1u);
  EXPECT_TRUE(is_helper_nonce(elevator.nonces().front()));
  EXPECT_EQ(std::count(argv.begin(), argv.end(), elevator.nonces().front()), 0);
  EXPECT_EQ(argv.end() - std::find(argv.begin(), argv.end(), "--ostv-vst3-helper"), 2);
}

TEST_F(HelloWaitTest, AFirstLineThatTricklesInCannotHoldTheWaitPastItsLimit) {
  // Every receive alone would wait an hour, and the bytes keep coming: only the wait's own limit ends it.
  config.timeouts.hub_hello = std::chrono::hours(1);
  std::atomic<bool> done{false};
  std::jthread trickler;
  on_launch = [&](const std::filesystem::path& socket) {
    trickler = std::jthread([&done, socket] {
      net::Stream client = test::connect_to_socket(socket);
      if (!client.is_open()) return;
      while (!done && !net::send_all(client.fd(), "{").error) std::this_thread::sleep_for(20ms);
    });
  };
  EXPECT_EQ(start().error(), hello_timed_out_sentence);
  done = true;
}

TEST_F(HelloWaitTest, AStrayConnectionThatSaysNothingIsDroppedAtTheHelloLimitAndTheHelperStillConnects) {
  // A local program of the same user that read the socket from the helper's command line connects
  // before the helper and writes nothing. It is accepted first; only the first line's own limit may end its
  // turn, long before the start's wait would.
  stand_in.clear();
  config.timeouts.hub_hello = 2s;
  config.hello_wait = 120s;
  std::optional<net::Stream> stray;
  on_launch = [&stray](const std::filesystem::path& socket) {
    net::Stream connected = test::connect_to_socket(socket);
    if (connected.is_open()) stray.emplace(std::move(connected));
  };
  auto session = start();
  ASSERT_TRUE(stray.has_value());
  ASSERT_TRUE(session.ok()) << session.error();
  // The Hub hung up on the stray without a word.
  ASSERT_FALSE(net::set_receive_timeout(stray->fd(), 30s));
  const net::LineRead answer = net::read_line(stray->fd(), 4096);
  EXPECT_EQ(answer.end, net::LineEnd::closed);
  EXPECT_TRUE(answer.bytes.empty());
  session->close();
}

TEST_F(HelloWaitTest, AStrayWhoseFirstLineIsWrongOrTooLongIsClosedAtOnceWhileAnEarlierSilentOneWaits) {
  // Only the first line itself may end a stray's turn here, not its time.
  config.hello_wait = 60s;
  config.timeouts.hub_hello = std::chrono::minutes(10);
  helper_gate = machine.root() / "strays-closed";
  struct Stray {
    std::string what;
    std::string bytes;  // its first bytes
    std::optional<net::Stream> stream;
    bool closed_by_the_hub = false;
  };
  std::vector<Stray> strays;
  std::optional<net::Stream> silent;
  bool silent_held = false;
  std::jthread writer;
  on_launch = [&](const std::filesystem::path& socket) {
    // Strays of the same user that know the nonce as well as the socket.
    const std::string message = R"({"nonce":")" + nonce + R"(","state":"ready","error":null,"warnings":[]})";
    const std::vector<std::pair<std::string, std::string>> first_bytes{
        {"a hello with another nonce",
         R"({"nonce":")" + std::string(64, 'a') + R"(","state":"hello","error":null,"warnings":[]})" + "\n"},
        {"another state with the session nonce", message + "\n"},
        {"a line that is not JSON", "hello\n"},
        {"a line longer than a line may be", std::string(max_line_bytes + 1, ' ')}};
    for (const auto& [what, bytes] : first_bytes)
      strays.push_back(Stray{.what = what, .bytes = bytes, .stream = std::nullopt});
    // The silent one connects first: it is accepted first.
    if (net::Stream connected = test::connect_to_socket(socket); connected.is_open())
      silent.emplace(std::move(connected));
    for (Stray& stray : strays) {
      if (net::Stream connected = test::connect_to_socket(socket); connected.is_open())
        stray.stream.emplace(std::move(connected));
    }
    writer = std::jthread([&] {
      const auto until = net::Clock::now() + 90s;
      for (Stray& stray : strays) {
        if (stray.stream) (void)net::send_all(stray.stream->fd(), stray.bytes);
      }
      // The Hub closes each without a word, while the silent one still waits for its line.
      for (Stray& stray : strays) {
        if (!stray.stream) continue;
        const net::LineRead answer = net::read_line(stray.stream->fd(), 1, until);
        stray.closed_by_the_hub =
            answer.bytes.empty() &&
            (answer.end == net::LineEnd::closed ||
             (answer.end == net::LineEnd::failed && answer.error != std::errc::timed_out));
      }
      if (silent) {
        const net::LineRead nothing = net::read_arrived_line(silent->fd(), 1);
        silent_held =
            nothing.end == net::LineEnd::failed && nothing.error == std::errc::resource_unavailable_try_again;
      }
      std::ofstream(*helper_gate) << "open";
    });
  };
  auto session = start();
  ASSERT_TRUE(session.ok()) << session.error();
  writer.join();
  EXPECT_TRUE(silent_held);
  for (const Stray& stray : strays) {
    EXPECT_TRUE(stray.stream.has_value()) << stray.what;
    EXPECT_TRUE(stray.closed_by_the_hub) << stray.what;
  }
  session->close();
}

TEST_F(HelloWaitTest, OnThePkexecRoadOnlyTheStartedProcessIsHeardThoughAnotherSaysHelloWithTheNonce) {
  // Through pkexec the helper is the very process the Hub started: a connection of another process of
  // the helper's user is closed unread, even with the session's nonce and "hello", and the helper that
  // connects after it is heard.
  elevator.writable = false;
  config.hello_wait = 60s;
  helper_gate = machine.root() / "stray-closed";
  std::optional<net::Stream> stray;
  bool closed_unheard = false;
  std::jthread writer;
  on_launch = [&](const std::filesystem::path& socket) {
    net::Stream connected = test::connect_to_socket(socket);
    if (!connected.is_open()) return;
    stray.emplace(std::move(connected));
    writer = std::jthread([&] {
      const std::string hello =
          R"({"nonce":")" + nonce + R"(","state":"hello","error":null,"warnings":[]})" + "\n";
      (void)net::send_all(stray->fd(), hello);
      const net::LineRead answer = net::read_line(stray->fd(), 1, net::Clock::now() + 60s);
      closed_unheard = answer.bytes.empty() &&
                       (answer.end == net::LineEnd::closed ||
                        (answer.end == net::LineEnd::failed && answer.error != std::errc::timed_out));
      std::ofstream(*helper_gate) << "open";
    });
  };
  auto session = start();
  ASSERT_TRUE(session.ok()) << session.error();
  writer.join();
  ASSERT_TRUE(stray.has_value());
  EXPECT_TRUE(closed_unheard);
  ASSERT_EQ(elevator.launches().size(), 1u);
  EXPECT_EQ(elevator.launches().front().front(), os::pkexec_program);
  session->close();
}

// A local program of the same user that read the helper's socket from its command line holds silent
// connections open on it before the helper connects. With `reconnect`, it opens a new one as each is dropped.
struct FloodCase {
  const char* name;
  std::size_t strays;
  bool reconnect;
  std::chrono::milliseconds hello_limit;  // each first line's own limit
};

void PrintTo(const FloodCase& flood_case, std::ostream* out) { *out << flood_case.name; }

class HelloFloodTest : public HelloWaitTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(HelloFloodTest, TheHelperIsHeardThoughStraysHoldConnectionsOpenAheadOfIt) {
  const FloodCase& flood_case = GetParam();
  config.hello_wait = 60s;  // the product's wait
  config.timeouts.hub_hello = flood_case.hello_limit;
  helper_gate = machine.root() / "strays-connected";
  std::optional<test::SilentFlood> flood;
  std::jthread gate_opener;
  on_launch = [&](const std::filesystem::path& socket) {
    flood.emplace(flood_case.strays, flood_case.reconnect, [socket] { return std::optional(socket); });
    // The helper starts once every stray has connected: every one of them came first.
    gate_opener = std::jthread([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        if (flood->opened() >= flood_case.strays) {
          std::ofstream(*helper_gate) << "open";
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  };
  auto session = start();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_GE(flood->opened(), flood_case.strays);
  session->close();
}

INSTANTIATE_TEST_SUITE_P(
    Strays, HelloFloodTest,
    ::testing::Values(
        // Eight that reconnect as each is dropped at the hello's own 2 s.
        FloodCase{"EightThatReconnect", 8, true, 2s},
        // More than the Hub awaits at once, each given all the start's time: the oldest make room.
        FloodCase{"MoreThanAreAwaitedAtOnce", max_pending_hellos + 8, false, std::chrono::minutes(10)}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hub::elevated
