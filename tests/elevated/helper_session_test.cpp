// The helper child and the batch client face to face: the real executable as the helper, the Hub's end
// driven step by step. The Hub closing the connection at each step of the exchange, the commit and
// rollback of plugin cleanup's two operations, and the helper's argument checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cleanup/fingerprint.h"
#include "elevated/batch_client.h"
#include "elevated/framing.h"
#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "elevated/nonce.h"
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "platform/net/listener.h"
#include "platform/os/folders.h"
#include "platform/os/known_folders.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;

const std::string valid_nonce(64, 'a');

class HelperSessionTest : public ::testing::Test {
 public:
  fs::path vendor() const { return machine.system_folder() / "Ostrevan"; }
  fs::path target() const { return vendor() / "GRANVEK.vst3"; }
  std::string executable_at(const fs::path& bundle) const {
    return test::read_file(bundle / "Contents/x86_64-win/GRANVEK.vst3");
  }

  // An install plan of version 2 over an installed version 1.
  Plan install_plan() {
    test::write_tree(target(), test::bundle_files("GRANVEK", "1"));
    const fs::path source = machine.root() / "dl" / "GRANVEK.vst3";
    test::write_tree(source, test::bundle_files("GRANVEK", "2"));
    auto manifest = bundle_manifest(source);
    EXPECT_TRUE(manifest.ok());
    return Plan{.slug = "GRANVEK",
                .source = source,
                .files = manifest.ok() ? *manifest : Manifest{},
                .vendor_folder = true};
  }
  static Scope install_scope() { return Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}; }

  test::Machine machine;
  test::RecordingElevator elevator;
  BatchClientConfig config = test::test_batch_config();
};

// Each place where the Hub may give up: the helper ends with code 1 and the installed copy is as before,
// with no staging or backup sibling left.
TEST_F(HelperSessionTest, TheHubClosingAtEachStepLeavesThePreviousCopy) {
  enum class Step { after_ready, after_operation, at_commit_request };
  for (Step step : {Step::after_ready, Step::after_operation, Step::at_commit_request}) {
    SCOPED_TRACE(static_cast<int>(step));
    const Plan plan = install_plan();
    auto session = start_helper_batch({install_scope()}, config);
    ASSERT_TRUE(session.ok()) << session.error();
    if (step != Step::after_ready) {
      ASSERT_TRUE(
          write_helper_operation(session->fd(), Operation{.nonce = session->nonce(), .plan = plan}).ok());
    }
    if (step == Step::at_commit_request) {
      auto asked = read_helper_message(session->fd());
      ASSERT_TRUE(asked.ok()) << asked.error();
      EXPECT_EQ(asked->state, "commit");
      // The swap is done: the new bundle is at the target, the old one beside it.
      EXPECT_EQ(executable_at(target()), "MZ GRANVEK 2");
    }
    os::HelperProcess process = std::move(session->process());
    session->close();
    // Its "done" may still leave before it sees the closed end; the scope is used either way.
    const auto status = test::wait_for_exit(process);
    ASSERT_TRUE(status.has_value());
    if (step == Step::after_ready) {
      EXPECT_EQ(status, 1);
    }
    EXPECT_EQ(executable_at(target()), "MZ GRANVEK 1");
    EXPECT_TRUE(test::dot_entries(vendor()).empty());
  }
}

// Before the Begin: a Hub that reads the hello and hangs up. Driven by hand, since start_helper_batch
// always sends its Begin. The helper reads its nonce from its standard input.
TEST_F(HelperSessionTest, TheHubClosingBeforeTheBeginEndsTheHelper) {
  test::TempDir sockets;
  auto listener = net::Listener::open_private(sockets / "channel", "hub.sock");
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  test::InputPipe input(valid_nonce + "\n");
  auto helper = os::Elevator().spawn(
      {test::hub_executable().string(), "--ostv-vst3-helper", listener.value.socket_path().string()},
      input.fd());
  ASSERT_TRUE(helper.ok()) << helper.error();
  net::Accepted accepted =
      listener.value.accept(net::Clock::now() + std::chrono::seconds(60), std::chrono::milliseconds(10));
  ASSERT_EQ(accepted.end, net::AcceptEnd::connection);
  Socket connection = std::move(accepted.stream);
  ASSERT_TRUE(configure_helper_stream(connection.fd(), std::chrono::seconds(30)).ok());
  auto hello = read_helper_message(connection.fd());
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(*hello, (Message{.nonce = valid_nonce, .state = "hello"}));
  connection.close();
  EXPECT_EQ(test::wait_for_exit(*helper), 1);
}

TEST_F(HelperSessionTest, AnInstallCommitsAndARollbackRestores) {
  const Plan plan = install_plan();
  auto session = start_helper_batch(
      {install_scope(), Scope{.slug = "BXLM", .install = false, .vendor_folder = true}}, config);
  ASSERT_TRUE(session.ok()) << session.error();
  // Rolled back by the Hub's check: the previous copy is back and the session goes on.
  auto refused = run_helper_operation(*session, plan, [] { return Result<void>(fail("check said no")); });
  EXPECT_EQ(refused.kind, OperationOutcome::Kind::failed);
  EXPECT_EQ(refused.sentence,
            "Could not save the install record: check said no. Install record was not committed; previous "
            "installation restored. Previous installation preserved.");
  EXPECT_EQ(executable_at(target()), "MZ GRANVEK 1");
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // The scope is used: the same product again is outside the batch, and the helper ends.
  auto again = run_helper_operation(*session, plan, {});
  EXPECT_EQ(again.kind, OperationOutcome::Kind::fatal);
  EXPECT_EQ(again.sentence, outside_batch_sentence);
  EXPECT_EQ(test::wait_for_exit(session->process()), 1);

  auto second = start_helper_batch({install_scope()}, config);
  ASSERT_TRUE(second.ok()) << second.error();
  auto kept = run_helper_operation(*second, plan, [] { return Result<void>(ok()); });
  EXPECT_EQ(kept.kind, OperationOutcome::Kind::done) << kept.sentence;
  EXPECT_TRUE(kept.warnings.empty());
  EXPECT_EQ(executable_at(target()), "MZ GRANVEK 2");
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // Every scope used: the helper ends with success.
  EXPECT_EQ(test::wait_for_exit(second->process()), 0);
}

TEST_F(HelperSessionTest, ASourceThatChangesAfterThePlanIsNotInstalled) {
  Plan plan = install_plan();
  test::write_tree(*plan.source, {{"Contents/Resources/moduleinfo.json", "changed"}});
  auto session = start_helper_batch({install_scope()}, config);
  ASSERT_TRUE(session.ok()) << session.error();
  auto outcome = run_helper_operation(*session, plan, {});
  EXPECT_EQ(outcome.kind, OperationOutcome::Kind::failed);
  EXPECT_EQ(outcome.sentence, source_changed_sentence);
  EXPECT_EQ(executable_at(target()), "MZ GRANVEK 1");
}

class CleanupOperationTest : public HelperSessionTest {
 public:
  CleanupOperationTest() {
    test::write_tree(target(), test::bundle_files("GRANVEK", "1"));
    test::write_tree(backup(), test::bundle_files("GRANVEK", "1"));
    test::write_tree(retained(), test::bundle_files("GRANVEK", "1"));
    auto fingerprint = cleanup::bundle_fingerprint(target());
    EXPECT_TRUE(fingerprint.ok());
    if (fingerprint.ok()) expected = *fingerprint;
  }
  fs::path backup() const { return machine.root() / "quarantine" / "b1" / "bundle.disabled"; }
  fs::path retained() const {
    return machine.root() / "local" / "Programs" / "Common" / "VST3" / "GRANVEK.vst3";
  }
  std::string expected;
};

TEST_F(CleanupOperationTest, RemoveAndRestoreCommitWhenTheFingerprintsMatch) {
  auto removed = remove_system_copy("GRANVEK", target(), backup(), expected, retained(), config);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->empty());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  const fs::path staged = machine.root() / "staging" / "GRANVEK.vst3";
  fs::create_directories(staged.parent_path());
  fs::copy(backup(), staged, fs::copy_options::recursive);
  auto restored = restore_system_copy("GRANVEK", staged, target(), expected, config);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(cleanup::bundle_fingerprint(target()).value(), expected);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // Two operations, two approvals.
  EXPECT_EQ(elevator.launches().size(), 2u);
}

TEST_F(CleanupOperationTest, AFingerprintMismatchRollsBack) {
  // The retained copy changed since the scan: the removal is undone.
  test::write_tree(retained(), {{"Contents/Resources/extra.txt", "new"}});
  auto removed = remove_system_copy("GRANVEK", target(), backup(), expected, retained(), config);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(),
            "Could not save the install record: The backup or retained copy changed. Original installation "
            "restored.. Install record was not committed; previous installation restored. Previous "
            "installation preserved.");
  EXPECT_EQ(cleanup::bundle_fingerprint(target()).value(), expected);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // A restore whose placed files differ from the backup's fingerprint: the destination stays free.
  fs::remove_all(target());
  const fs::path staged = machine.root() / "staging" / "GRANVEK.vst3";
  test::write_tree(staged, test::bundle_files("GRANVEK", "other"));
  auto restored = restore_system_copy("GRANVEK", staged, target(), expected, config);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(),
            "Could not save the install record: Restored files did not match the backup.. Install record was "
            "not committed; previous installation restored. Previous installation preserved.");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // A restore onto a path that is taken again: refused by the helper, nothing touched.
  test::write_tree(target(), test::bundle_files("GRANVEK", "1"));
  auto occupied = restore_system_copy("GRANVEK", staged, target(), expected, config);
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error(), restore_target_exists_sentence);
  EXPECT_EQ(executable_at(target()), "MZ GRANVEK 1");
}

TEST_F(CleanupOperationTest, HistoricalNamesAndPlacesAreRefusedBeforeAnyLaunch) {
  const std::vector<fs::path> refused{vendor() / "granvek.vst3", vendor() / "GRANVEK x64.vst3",
                                      machine.root() / "elsewhere" / "GRANVEK.vst3",
                                      vendor() / "deeper" / "GRANVEK.vst3", vendor() / "GRANVEK\xff.vst3"};
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    auto removed = remove_system_copy("GRANVEK", path, backup(), expected, retained(), config);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), historical_filename_sentence);
    auto restored = restore_system_copy("GRANVEK", backup(), path, expected, config);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), historical_filename_sentence);
  }
  EXPECT_TRUE(elevator.launches().empty());
}

TEST(HelperArguments, NonceAndSocketAreCheckedBeforeAnyConnection) {
  struct Case {
    std::string socket;
    std::string nonce;
    std::string_view sentence;
  };
  const std::vector<Case> cases{
      {"/run/hub.sock", std::string(63, 'a'), invalid_handshake_sentence},
      {"/run/hub.sock", std::string(65, 'a'), invalid_handshake_sentence},
      {"/run/hub.sock", std::string(63, 'a') + "g", invalid_handshake_sentence},
      {"hub.sock", std::string(63, 'a') + "g", invalid_handshake_sentence},  // the nonce is tested first
      {"hub.sock", valid_nonce, invalid_port_sentence},
      {"", valid_nonce, invalid_port_sentence},
      {"/", valid_nonce, invalid_port_sentence},
      {"/run/", valid_nonce, invalid_port_sentence},
      {"4242", valid_nonce, invalid_port_sentence},  // a port, as the helper was once given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket + " " + c.nonce);
    auto run = run_helper(c.socket, c.nonce);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), c.sentence);
  }
  EXPECT_EQ(parse_helper_socket("/run/user/1000/ostvhub-helper-1/helper.sock"),
            fs::path("/run/user/1000/ostvhub-helper-1/helper.sock"));
  EXPECT_TRUE(is_helper_nonce(std::string(32, 'A') + std::string(32, 'f')));
}

// The helper's standard input: one line of 64 hexadecimal digits, then the Hub's Wine prefix and temp
// folder as lines of their own, then its end, all of it in time; anything else is the handshake's
// refusal, before the socket is looked at.
TEST(HelperArguments, TheStandardInputIsTheNonceLineAndTheHubsValuesThenItsEnd) {
  const std::string longest(os::max_helper_input_line - std::string("WINEPREFIX=").size(), 'p');
  struct Case {
    std::string name;
    std::string bytes;
    bool closed;  // the writing end is closed after the bytes
    std::optional<HelperInput> accepted;
    // A line read one byte at a time under the sanitizers takes its time: the longest ones are given more.
    std::chrono::milliseconds within = std::chrono::milliseconds(200);
  };
  const auto values = [](std::optional<std::string> prefix, std::optional<std::string> temp) {
    return HelperInput{
        .nonce = valid_nonce, .wine_prefix = std::move(prefix), .temp_folder = std::move(temp)};
  };
  const std::vector<Case> cases{
      {"the nonce and a line feed", valid_nonce + "\n", true, values({}, {})},
      {"upper-case digits", std::string(64, 'F') + "\n", true, HelperInput{.nonce = std::string(64, 'F')}},
      {"the Hub's prefix and temp folder", valid_nonce + "\nWINEPREFIX=/home/u/.wine\nTMPDIR=/tmp\n", true,
       values("/home/u/.wine", "/tmp")},
      {"the temp folder first", valid_nonce + "\nTMPDIR=/t\nWINEPREFIX=/p\n", true, values("/p", "/t")},
      {"only the temp folder", valid_nonce + "\nTMPDIR=/t\n", true, values({}, "/t")},
      {"values holding \"=\", spaces and a carriage return",
       valid_nonce + "\nWINEPREFIX=/opt/hub=1/a b/wine\r\nTMPDIR==\n", true,
       values("/opt/hub=1/a b/wine\r", "=")},
      {"the longest line", valid_nonce + "\nWINEPREFIX=" + longest + "\n", true, values(longest, {}),
       std::chrono::seconds(20)},
      {"the nonce and a line feed, the input never ends", valid_nonce + "\n", false, std::nullopt},
      {"the values, the input never ends", valid_nonce + "\nTMPDIR=/t\n", false, std::nullopt},
      {"a line one byte too long", valid_nonce + "\nWINEPREFIX=" + longest + "p\n", true, std::nullopt,
       std::chrono::seconds(20)},
      {"another variable", valid_nonce + "\nHOME=/root\n", true, std::nullopt},
      {"a name in lower case", valid_nonce + "\ntmpdir=/t\n", true, std::nullopt},
      {"a name without a value", valid_nonce + "\nTMPDIR\n", true, std::nullopt},
      {"an empty value", valid_nonce + "\nTMPDIR=\n", true, std::nullopt},
      {"a name given twice", valid_nonce + "\nTMPDIR=/a\nTMPDIR=/b\n", true, std::nullopt},
      {"an empty line", valid_nonce + "\n\n", true, std::nullopt},
      {"a NUL byte in a value", valid_nonce + "\nTMPDIR=/t" + std::string(1, '\0') + "x\n", true,
       std::nullopt},
      {"a last line without its line feed", valid_nonce + "\nTMPDIR=/t", true, std::nullopt},
      {"a second nonce", valid_nonce + "\n" + valid_nonce + "\n", true, std::nullopt},
      {"a short line", std::string(63, 'a') + "\n", true, std::nullopt},
      {"a long line", std::string(65, 'a') + "\n", true, std::nullopt},
      {"a line far too long", std::string(4096, 'a'), true, std::nullopt},
      {"not hexadecimal", std::string(63, 'a') + "g\n", true, std::nullopt},
      {"a carriage return before the line feed", valid_nonce + "\r\n", true, std::nullopt},
      {"no line feed before the end", valid_nonce, true, std::nullopt},
      {"an empty input", "", true, std::nullopt},
      {"late: nothing within the wait", "", false, std::nullopt},
      {"late: the line feed never comes", valid_nonce, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::InputPipe input(c.bytes, c.closed);
    auto read = read_helper_input(input.fd(), c.within);
    EXPECT_EQ(read.ok(), c.accepted.has_value());
    if (c.accepted && read.ok()) {
      EXPECT_EQ(read->nonce, c.accepted->nonce);
      EXPECT_EQ(read->wine_prefix, c.accepted->wine_prefix);
      EXPECT_EQ(read->temp_folder, c.accepted->temp_folder);
    } else if (!c.accepted) {
      EXPECT_EQ(read.error(), invalid_handshake_sentence);
      // The whole helper says the same, before it looks at its socket.
      ProtocolTimeouts timeouts;
      timeouts.helper_nonce = c.within;
      test::InputPipe again(c.bytes, c.closed);
      EXPECT_EQ(run_helper_with_input("not a socket", again.fd(), timeouts).error(),
                invalid_handshake_sentence);
    }
  }
}

// What the Hub hands over takes the place of what the helper's environment says (pkexec gave it an
// environment of its own), and a value the Hub did not hand over is left as the environment has it.
TEST(HelperArguments, TheHubsValuesTakeThePlaceOfTheEnvironment) {
  struct Case {
    std::string input;
    std::string prefix;
    std::string temp;
  };
  const std::vector<Case> cases{
      {valid_nonce + "\nWINEPREFIX=/home/u/.wine\nTMPDIR=/home/u/tmp\n", "/home/u/.wine", "/home/u/tmp"},
      {valid_nonce + "\nTMPDIR=/home/u/tmp\n", "/root/.wine", "/home/u/tmp"},
      {valid_nonce + "\n", "/root/.wine", "/var/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    test::ScopedEnv env;
    env.set("WINEPREFIX", "/root/.wine");
    env.set("TMPDIR", "/var/tmp");
    test::InputPipe input(c.input);
    EXPECT_EQ(run_helper_with_input("not a socket", input.fd()).error(), invalid_port_sentence);
    EXPECT_EQ(os::wine_prefix(), fs::path(c.prefix));
    EXPECT_EQ(os::temp_dir(), fs::path(c.temp));
  }
}

// The old four-argument form (a port and a nonce) and every other count end the helper at once; so does
// a helper whose nonce line is wrong, which never connects to the socket it was given.
TEST(HelperArguments, TheExecutableEndsWithCodeOneOnAnyOtherArgumentCount) {
  test::TempDir sockets;
  auto listener = net::Listener::open_private(sockets / "channel", "hub.sock");
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  const std::string socket = listener.value.socket_path().string();
  struct Case {
    std::vector<std::string> argv;
    std::string input;
  };
  const std::vector<Case> cases{
      {{"--ostv-vst3-helper"}, valid_nonce + "\n"},
      {{"--ostv-vst3-helper", "1", valid_nonce}, valid_nonce + "\n"},
      {{"--ostv-vst3-helper", socket, valid_nonce}, valid_nonce + "\n"},
      {{"--ostv-vst3-helper", socket, "x", "y"}, valid_nonce + "\n"},
      {{"--ostv-vst3-helper", socket}, std::string(64, 'z') + "\n"},
      {{"--ostv-vst3-helper", socket}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command{test::hub_executable().string()};
    command.insert(command.end(), c.argv.begin(), c.argv.end());
    test::InputPipe input(c.input);
    auto process = os::Elevator().spawn(command, input.fd());
    ASSERT_TRUE(process.ok()) << process.error();
    EXPECT_EQ(test::wait_for_exit(*process), 1);
  }
  auto connected = listener.value.try_accept();
  ASSERT_FALSE(connected.error);
  EXPECT_FALSE(connected.value.has_value());  // none of them connected
}

TEST(Nonce, HexAndComparison) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  auto a = make_batch_nonce();
  auto b = make_batch_nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(is_helper_nonce(*a));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(nonces_equal(*a, *a));
  EXPECT_FALSE(nonces_equal(*a, *b));
  EXPECT_FALSE(nonces_equal(*a, a->substr(0, 63)));
  std::string last = *a;
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(nonces_equal(*a, last));
}

// A commit check that throws instead of answering is a failed check: the helper hears "rollback" and
// puts the previous copy back, and the Hub answers with the check's sentence.
TEST_F(HelperSessionTest, ACommitCheckThatThrowsRollsBack) {
  const Plan plan = install_plan();
  auto session = start_helper_batch({install_scope()}, config);
  ASSERT_TRUE(session.ok()) << session.error();
  auto outcome = run_helper_operation(
      *session, plan, []() -> Result<void> { throw std::runtime_error("the record could not be written"); });
  EXPECT_EQ(outcome.kind, OperationOutcome::Kind::failed);
  EXPECT_EQ(outcome.sentence,
            "Could not save the install record: the record could not be written. Install record was not "
            "committed; previous installation restored. Previous installation preserved.");
  EXPECT_EQ(executable_at(target()), "MZ GRANVEK 1");
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
}

TEST(Elevation, HelperCommandsAndTheRightsQuestion) {
  // Three arguments to the helper, never a nonce: the command line is public in /proc. pkexec runs the
  // Hub's executable itself, whatever its folder's name holds.
  EXPECT_EQ(os::helper_command("/opt/hub/ostrevan-hub", "/run/s/helper.sock", false),
            (std::vector<std::string>{"/opt/hub/ostrevan-hub", "--ostv-vst3-helper", "/run/s/helper.sock"}));
  EXPECT_EQ(os::helper_command("/opt/hub/ostrevan-hub", "/run/s/helper.sock", true),
            (std::vector<std::string>{"pkexec", "/opt/hub/ostrevan-hub", "--ostv-vst3-helper",
                                      "/run/s/helper.sock"}));
  EXPECT_EQ(os::helper_command("/opt/hub=1/ostrevan-hub", "/s", true),
            (std::vector<std::string>{"pkexec", "/opt/hub=1/ostrevan-hub", "--ostv-vst3-helper", "/s"}));
  // The prefix and the temp folder go to its standard input, after the nonce.
  EXPECT_EQ(os::helper_input(valid_nonce, fs::path("/p=1"), "/t"),
            valid_nonce + "\nWINEPREFIX=/p=1\nTMPDIR=/t\n");
  EXPECT_EQ(os::helper_input(valid_nonce, std::nullopt, "/t"), valid_nonce + "\nTMPDIR=/t\n");
  // The user a helper runs as, which the Hub requires of its connection, goes with the process.
  os::HelperProcess started;
  started.set_user(61'236);
  started.set_elevated(true);
  os::HelperProcess moved(std::move(started));
  EXPECT_EQ(moved.user(), 61'236u);
  os::HelperProcess assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.user(), 61'236u);
  EXPECT_TRUE(assigned.elevated());
  // A folder that does not exist yet is judged by its nearest existing ancestor.
  test::TempDir root;
  os::Elevator real;
  EXPECT_TRUE(real.can_write(root / "not" / "there" / "yet"));
  auto bytes = os::secure_random_bytes(48);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 48u);
}

}  // namespace
}  // namespace hub::elevated
