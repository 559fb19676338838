// The Hub's verdicts on a helper that misbehaves, as one table over a small scripted peer: the peer
// plays the helper's part line by line (on a socketpair for the exchange of one operation, through the
// real listener and a fake launch for the start of a session), and each row states the Hub's sentence
// and what the peer heard from the Hub.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elevated/batch_client.h"
#include "elevated/framing.h"
#include "elevated/protocol.h"
#include "elevated_env.h"
#include "engine/engine_env.h"

namespace hub::elevated {
namespace {

using namespace std::chrono_literals;
using Kind = OperationOutcome::Kind;

const std::string foreign_nonce(64, 'f');

// One step of the peer.
struct Step {
  enum class Does {
    connect,     // opens a new connection to the Hub's listener; later steps use it
    send,        // sends a Message with `state` (and `error`)
    hear,        // reads one line from the Hub and notes what it was
    wait_close,  // reads until the Hub closes this connection and notes "closed"
    close,       // closes its end, as a helper that died would
  };
  Does does = Does::hear;
  std::string state{};
  bool foreign = false;  // send: with another nonce than the session's
  std::optional<std::string> error{};
};

Step connect() { return {.does = Step::Does::connect}; }
Step send(std::string state, std::optional<std::string> error = {}) {
  return {.does = Step::Does::send, .state = std::move(state), .error = std::move(error)};
}
Step send_foreign(std::string state) {
  return {.does = Step::Does::send, .state = std::move(state), .foreign = true};
}
Step hear() { return {.does = Step::Does::hear}; }
Step wait_close() { return {.does = Step::Does::wait_close}; }
Step close_end() { return {.does = Step::Does::close}; }

// What a line from the Hub was: a Message's state, "Begin", "Operation", or "?".
std::string what(const std::string& line) {
  if (auto message = parse_message_line(line)) return message->state;
  if (parse_operation_line(line).ok()) return "Operation";
  if (parse_begin_line(line).ok()) return "Begin";
  return "?";
}

// The scripted helper. Runs its script on its own thread, then holds its last connection open until the
// Hub closes it. Every read waits at most 20 s, so a Hub that hangs fails the row instead of the run.
class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() { join(); }

  void start(std::vector<Step> script, std::string nonce, Socket stream, std::filesystem::path socket = {}) {
    thread_ = std::thread([this, script = std::move(script), nonce = std::move(nonce),
                           stream = std::move(stream), socket = std::move(socket)]() mutable {
      for (const Step& step : script) {
        if (!perform(step, nonce, stream, socket)) return;
      }
      if (stream.is_open()) (void)read_line(stream.fd());
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  bool perform(const Step& step, const std::string& nonce, Socket& stream,
               const std::filesystem::path& socket) {
    switch (step.does) {
      case Step::Does::connect:
        stream = test::connect_to_socket(socket);
        if (!stream.is_open()) return note("connect failed");
        return configure_stream(stream.fd(), 20s, 20s).ok() || note("configure failed");
      case Step::Does::send: {
        const Message message{
            .nonce = step.foreign ? foreign_nonce : nonce, .state = step.state, .error = step.error};
        return write_helper_message(stream.fd(), message).ok() || note("send failed");
      }
      case Step::Does::hear: {
        auto line = read_line(stream.fd());
        return note(line ? what(*line) : "nothing: " + line.error());
      }
      case Step::Does::wait_close: {
        while (read_line(stream.fd()).ok()) {
        }
        return note("closed");
      }
      case Step::Does::close:
        stream.close();
        return true;
    }
    return false;
  }
  // Notes what happened; false ends the script when it was a failure of the peer itself.
  bool note(std::string heard) {
    const bool failed = heard.starts_with("nothing") || heard.ends_with("failed");
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(heard));
    return !failed;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
  std::thread thread_;
};

const std::vector<std::string> lives_on{"/bin/sleep", "600"};
const std::vector<std::string> ends_at_once{"/bin/true"};

// The launch seam of the start rows: instead of the helper it starts `child` (a process that lives on,
// or one that ends at once) and the scripted peer, which learns the socket from the command and the
// nonce from the helper's standard input.
class ScriptedLaunch final : public os::Elevator {
 public:
  ScriptedLaunch(ScriptedPeer& peer, std::vector<Step> script, std::vector<std::string> child)
      : peer_(peer), script_(std::move(script)), child_(std::move(child)), guard_(*this) {}
  ~ScriptedLaunch() override {
    for (pid_t pid : pids_) test::kill_and_wait(pid);
  }
  ScriptedLaunch(const ScriptedLaunch&) = delete;
  ScriptedLaunch& operator=(const ScriptedLaunch&) = delete;

  bool can_write(const std::filesystem::path&) override { return true; }
  Result<os::HelperProcess> spawn(const std::vector<std::string>& argv, int standard_input) override {
    auto started = os::Elevator::spawn(child_);
    if (!started) return started;
    // Only a child that lives on is ended here; one that ended at once was reaped by the Hub.
    if (child_ != ends_at_once) pids_.push_back(started->pid());
    peer_.start(script_, test::nonce_from_input(standard_input), Socket(), argv.back());
    return started;
  }

 private:
  ScriptedPeer& peer_;
  std::vector<Step> script_;
  std::vector<std::string> child_;
  std::vector<pid_t> pids_;
  os::ScopedElevator guard_;
};

const Plan install_plan{.slug = "GRANVEK", .source = {}, .files = {}, .vendor_folder = true};

TEST(HubVerdicts, OnAHelperThatMisbehaves) {
  enum class Road { exchange, start };
  struct Row {
    std::string name;
    Road road;
    std::vector<Step> script;
    Kind kind;                       // exchange rows
    std::string sentence;            // empty: a start that opens the session
    std::vector<std::string> heard;  // what the peer heard from the Hub, in order
    bool check_passes = true;        // exchange: the Hub's commit check
    std::vector<std::string> child = lives_on;
    std::chrono::milliseconds hello_wait = 30s;
  };
  const std::string not_confirmed =
      "Windows installation could not be confirmed: Installer connection closed. "
      "Review the plugin folder before retrying.";
  const std::vector<Row> rows{
      // The exchange of one operation (the peer first hears the Operation).
      {"committed",
       Road::exchange,
       {hear(), send("commit"), hear(), send("done")},
       Kind::done,
       "",
       {"Operation", "commit"}},
      {"a repeated commit request",
       Road::exchange,
       {hear(), send("commit"), hear(), send("commit")},
       Kind::fatal,
       "Repeated Windows commit request",
       {"Operation", "commit"}},
      {"a repeated request after a rollback",
       Road::exchange,
       {hear(), send("commit"), hear(), send("commit")},
       Kind::fatal,
       "Repeated Windows commit request",
       {"Operation", "rollback"},
       false},
      {"done without a commit request",
       Road::exchange,
       {hear(), send("done")},
       Kind::fatal,
       "Windows installer did not commit the install record",
       {"Operation"}},
      {"rejected with its reason",
       Road::exchange,
       {hear(), send("rejected", "Unknown system-install product")},
       Kind::fatal,
       "Unknown system-install product",
       {"Operation"}},
      {"rejected without a reason",
       Road::exchange,
       {hear(), send("rejected")},
       Kind::fatal,
       "Installer rejected this operation",
       {"Operation"}},
      {"an unexpected state",
       Road::exchange,
       {hear(), send("ready")},
       Kind::fatal,
       "Unexpected installer response",
       {"Operation"}},
      {"a foreign nonce at the commit request",
       Road::exchange,
       {hear(), send_foreign("commit")},
       Kind::fatal,
       "Invalid Windows installer response",
       {"Operation"}},
      {"a foreign nonce on done",
       Road::exchange,
       {hear(), send("commit"), hear(), send_foreign("done")},
       Kind::fatal,
       "Invalid Windows installer response",
       {"Operation", "commit"}},
      {"ended after the Hub answered commit",
       Road::exchange,
       {hear(), send("commit"), hear(), close_end()},
       Kind::fatal,
       not_confirmed,
       {"Operation", "commit"}},
      {"done with an error",
       Road::exchange,
       {hear(), send("done", "Source bundle changed before installation")},
       Kind::failed,
       "Source bundle changed before installation",
       {"Operation"}},
      {"done after a rollback",
       Road::exchange,
       {hear(), send("commit"), hear(), send("done", "Install record was not committed")},
       Kind::failed,
       "Could not save the install record: check said no. Install record was not committed",
       {"Operation", "rollback"},
       false},
      {"done after a rollback without an error",
       Road::exchange,
       {hear(), send("commit"), hear(), send("done")},
       Kind::failed,
       "Could not save the install record: check said no. ",
       {"Operation", "rollback"},
       false},
      // The start of a session.
      {"ready", Road::start, {connect(), send("hello"), hear(), send("ready")}, Kind::done, "", {"Begin"}},
      {"the Begin rejected",
       Road::start,
       {connect(), send("hello"), hear(), send("rejected", "Invalid installer batch scope")},
       Kind::fatal,
       "Windows installer did not confirm this batch",
       {"Begin"}},
      {"ready with a foreign nonce",
       Road::start,
       {connect(), send("hello"), hear(), send_foreign("ready")},
       Kind::fatal,
       "Windows installer did not confirm this batch",
       {"Begin"}},
      {"another answer than ready",
       Road::start,
       {connect(), send("hello"), hear(), send("done")},
       Kind::fatal,
       "Windows installer did not confirm this batch",
       {"Begin"}},
      {"no hello in time",
       Road::start,
       {},
       Kind::fatal,
       "Timed out waiting for Windows installer. Retry the batch.",
       {},
       true,
       lives_on,
       300ms},
      {"ended before connecting",
       Road::start,
       {},
       Kind::fatal,
       "Windows installer exited before connecting. Your installed copy was not changed.",
       {},
       true,
       ends_at_once},
      // Stray connections before the helper's are closed, and the Hub keeps waiting for the helper.
      {"a stray hello with a foreign nonce first",
       Road::start,
       {connect(), send_foreign("hello"), wait_close(), connect(), send("hello"), hear(), send("ready")},
       Kind::done,
       "",
       {"closed", "Begin"}},
      {"a stray connection that says ready first",
       Road::start,
       {connect(), send("ready"), wait_close(), connect(), send("hello"), hear(), send("ready")},
       Kind::done,
       "",
       {"closed", "Begin"}},
      {"a silent stray connection first",
       Road::start,
       {connect(), wait_close(), connect(), send("hello"), hear(), send("ready")},
       Kind::done,
       "",
       {"closed", "Begin"}},
  };

  test::Machine machine;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BatchClientConfig config = test::test_batch_config();
    config.timeouts.hub_hello = 1s;
    config.timeouts.hub_reply = 20s;
    config.hello_wait = row.hello_wait;
    ScriptedPeer peer;
    if (row.road == Road::exchange) {
      int fds[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      Socket hub_end(fds[0]);
      Socket peer_end(fds[1]);
      ASSERT_TRUE(configure_stream(peer_end.fd(), 20s, 20s).ok());
      ASSERT_TRUE(configure_helper_stream(hub_end.fd(), config.timeouts.hub_reply, config.timeouts).ok());
      const std::string nonce(64, 'a');
      HelperSession session(nonce, std::move(hub_end), os::HelperProcess());
      peer.start(row.script, nonce, std::move(peer_end));
      int checks = 0;
      const OperationOutcome outcome = run_helper_operation(session, install_plan, [&]() -> Result<void> {
        ++checks;
        if (!row.check_passes) return fail("check said no");
        return ok();
      });
      session.close();
      peer.join();
      EXPECT_EQ(outcome.kind, row.kind);
      EXPECT_EQ(outcome.sentence, row.sentence);
      // The check runs once at most, and only when the commit was asked for.
      const bool asked = row.heard.size() > 1;
      EXPECT_EQ(checks, asked ? 1 : 0);
    } else {
      ScriptedLaunch launch(peer, row.script, row.child);
      auto started =
          start_helper_batch({Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}}, config);
      if (row.sentence.empty()) {
        EXPECT_TRUE(started.ok()) << started.error();
      } else {
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), row.sentence);
      }
      if (started.ok()) started->close();
      peer.join();
    }
    EXPECT_EQ(peer.heard(), row.heard);
  }
}

}  // namespace
}  // namespace hub::elevated
