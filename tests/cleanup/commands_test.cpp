// The four cleanup rows of the product's command table, called as the page calls them: through the
// headless shell into the real assembly (its dispatcher, runtime, locks and install worker), with the
// real executable as the helper child behind the elevated tests' recording launcher. The guards, the
// busy rule, a failure inside a command and a held approval are seen from the page's side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/commands.h"
#include "cleanup/quarantine.h"
#include "cleanup_env.h"
#include "core/interlocks.h"
#include "elevated/elevated_env.h"
#include "support/assembled_hub.h"
#include "support/fault_injector.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Fixture with two identical GRANVEK bundles, so either one can be quarantined while the other is
// kept. `system_copy()` is just a path: a test that needs the machine-wide copy writes it itself.
class CleanupCommands : public ::testing::Test {
 protected:
  CleanupCommands() {
    machine.select_custom_folder();
    test::write_bundle(user_copy());
    test::write_bundle(custom_copy());
  }

  fs::path user_copy() const { return machine.user_folder() / "GRANVEK.vst3"; }
  fs::path custom_copy() const { return machine.custom_folder() / "GRANVEK.vst3"; }
  fs::path system_copy() const { return machine.system_folder() / "Ostrevan" / "GRANVEK.vst3"; }

  // The scan's entry at `path`, from a scan through the table.
  Value entry_at(const fs::path& path) {
    // Each lookup runs a fresh scan through the command table. It therefore fails once the lock is
    // poisoned or the queue is busy, which is why the tests collect their arguments before they
    // set up such a state.
    const Value scan = hub.result("scan_plugin_cleanup");
    for (const auto& entry : scan["entries"]) {
      if (entry["path"] == path.string()) return entry;
    }
    // ADD_FAILURE does not throw or return, so the empty object gives the caller something to
    // index while the test is already marked as failed.
    ADD_FAILURE() << "no entry at " << path << " in " << scan.dump();
    return Value::object();
  }

  // quarantine_plugin_copy's arguments for `copy`, keeping `kept`, as the page sends them.
  Value quarantine_args(const fs::path& copy, const fs::path& kept, bool daw_closed = true) {
    // The copy and the kept one are looked up in two separate scans, so the arguments rely on ids
    // staying the same between scans of an unchanged disk.
    const Value entry = entry_at(copy);
    return Value{{"id", entry["id"]},
                 {"keepId", entry_at(kept)["id"]},
                 {"fingerprint", entry["fingerprint"]},
                 {"dawClosed", daw_closed}};
  }

  // Declaration order matters: `hub` is built from `machine.app()`, so the machine must come
  // first. Destruction runs in reverse and ends the hub before the elevator and the machine's
  // folders.
  test::Machine machine;
  test::RecordingElevator elevator;
  test::AssembledHub hub{machine.app()};
};

TEST_F(CleanupCommands, ArgumentsAreReadBeforeAnythingElse) {
  const Value scan = hub.result("scan_plugin_cleanup");
  ASSERT_EQ(scan["entries"].size(), 2u) << scan.dump();
  const Value id = scan["entries"][0]["id"];
  struct Case {
    std::string command;
    Value args;
    std::string sentence;
  };
  // The rows with `id` equal to `keepId`, or with the made-up fingerprint "f", would be refused
  // for other reasons further on. Getting the argument sentence instead shows that reading comes
  // first. The text "yes" is not converted to a boolean, and a missing `dawClosed` does not count
  // as false.
  const std::vector<Case> cases = {
      {"quarantine_plugin_copy", Value{{"id", id}, {"keepId", id}, {"fingerprint", "f"}},
       "Invalid argument `dawClosed` of command `quarantine_plugin_copy`: expected a boolean"},
      {"quarantine_plugin_copy",
       Value{{"id", id}, {"keepId", id}, {"fingerprint", "f"}, {"dawClosed", "yes"}},
       "Invalid argument `dawClosed` of command `quarantine_plugin_copy`: expected a boolean"},
      {"quarantine_plugin_copy", Value{{"keepId", id}, {"fingerprint", "f"}, {"dawClosed", true}},
       "Invalid argument `id` of command `quarantine_plugin_copy`: expected a text"},
      {"restore_plugin_copy", Value{{"id", "1-2"}},
       "Invalid argument `dawClosed` of command `restore_plugin_copy`: expected a boolean"},
      {"restore_plugin_copy", Value{{"id", "1-2"}, {"dawClosed", "yes"}},
       "Invalid argument `dawClosed` of command `restore_plugin_copy`: expected a boolean"},
      {"reveal_cleanup_copy", Value::object(),
       "Invalid argument `id` of command `reveal_cleanup_copy`: expected a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(hub.refusal(c.command, c.args), c.sentence);
  }
  EXPECT_TRUE(fs::exists(user_copy()));
  EXPECT_TRUE(fs::exists(custom_copy()));
}

TEST_F(CleanupCommands, TheDawGuardComesBeforeTheLockAndTheBusyRule) {
  // Taken while the lock is good and the queue idle, since building the arguments needs scans. The
  // last parameter sets `dawClosed` to false, the value the guard refuses.
  const Value args = quarantine_args(user_copy(), custom_copy(), false);
  // A poisoned lock and a busy queue: the guard answers first, so neither was looked at.
  test::poison(hub.app().operations_lock);
  hub.active_jobs = true;
  // No fault is injected; the injector serves as a recorder, and its empty call list shows that
  // neither refusal reached a file operation.
  test::FaultInjector files;
  EXPECT_EQ(hub.refusal("quarantine_plugin_copy", args), cleanup::daw_open_quarantine_sentence);
  EXPECT_EQ(hub.refusal("restore_plugin_copy", Value{{"id", "1-2"}, {"dawClosed", false}}),
            cleanup::daw_open_restore_sentence);
  EXPECT_TRUE(files.calls().empty());
  EXPECT_TRUE(fs::exists(user_copy()));
}

TEST_F(CleanupCommands, WhileTheQueueOrAHubUpdateRunsOnlyRevealWorks) {
  const Value args = quarantine_args(user_copy(), custom_copy());
  const Value id = args["id"];
  // Exactly one of the two states is on in each round: first the queue is busy with no update,
  // then an update runs with an idle queue. Each must be enough to refuse by itself.
  for (const bool queue_busy : {true, false}) {
    SCOPED_TRACE(queue_busy ? "queue busy" : "Hub updating");
    hub.active_jobs = queue_busy;
    hub.app().desktop.set_updating(!queue_busy);
    {
      // The recorder lives for the scan alone, so file operations of the later calls in the round
      // are not counted against it.
      test::FaultInjector files;
      EXPECT_EQ(hub.refusal("scan_plugin_cleanup"), cleanup::cleanup_busy_sentence);
      EXPECT_TRUE(files.calls().empty()) << "the busy scan read the disk";
    }
    EXPECT_EQ(hub.refusal("quarantine_plugin_copy", args), cleanup::cleanup_busy_sentence);
    EXPECT_EQ(hub.refusal("restore_plugin_copy", Value{{"id", "1-2"}, {"dawClosed", true}}),
              cleanup::cleanup_busy_sentence);
    EXPECT_TRUE(hub.call("reveal_cleanup_copy", Value{{"id", id}}).ok);
  }
  // One reveal per round gives the same path twice, so the id was resolved to the user copy under
  // both kinds of busy state.
  EXPECT_EQ(hub.shell().revealed_items(),
            (std::vector<std::string>{user_copy().string(), user_copy().string()}));
  EXPECT_TRUE(fs::exists(user_copy()));
}

TEST_F(CleanupCommands, AnIdThatNoLongerNamesACopyIsRefused) {
  // The arguments come from a scan made before the folder is removed, like a page that still shows
  // an old list. Both commands must find out for themselves that the id names nothing now.
  const Value args = quarantine_args(user_copy(), custom_copy());
  fs::remove_all(user_copy());
  EXPECT_EQ(hub.refusal("quarantine_plugin_copy", args), cleanup::copy_gone_sentence);
  EXPECT_EQ(hub.refusal("reveal_cleanup_copy", Value{{"id", args["id"]}}), cleanup::reveal_gone_sentence);
  EXPECT_TRUE(hub.shell().revealed_items().empty());
}

TEST_F(CleanupCommands, AFailureInsideAQuarantinePoisonsEveryPluginOperationButReveal) {
  const Value args = quarantine_args(user_copy(), custom_copy());
  {
    test::FaultInjector files;
    // The callback throws instead of returning an error code, so an exception leaves the command
    // while it holds the operations lock, and that poisons it. The fault sits on `rename`, while a
    // bundle's own move is a `rename_noreplace`, so the copy is still in place afterwards.
    files.inject(test::Fault::on(os::FileOp::rename).running([] { throw std::runtime_error("disk gone"); }));
    EXPECT_EQ(hub.refusal("quarantine_plugin_copy", args), "The command failed unexpectedly: disk gone");
  }
  EXPECT_TRUE(fs::exists(user_copy()));
  const std::string poisoned(poisoned_lock_sentence);
  EXPECT_EQ(hub.refusal("scan_plugin_cleanup"), poisoned);
  EXPECT_EQ(hub.refusal("quarantine_plugin_copy", args), poisoned);
  EXPECT_EQ(hub.refusal("restore_plugin_copy", Value{{"id", "1-2"}, {"dawClosed", true}}), poisoned);
  // Even an empty request list is refused, because installs share the poisoned lock with the
  // cleanup commands.
  EXPECT_EQ(hub.refusal("enqueue_install_jobs", Value{{"requests", Value::array()}}), poisoned);
  EXPECT_TRUE(hub.call("reveal_cleanup_copy", Value{{"id", args["id"]}}).ok);
}

TEST_F(CleanupCommands, WhileAnApprovalIsAwaitedAScanWaitsAndARevealDoesNot) {
  test::write_bundle(system_copy());
  // Leaves two copies, the machine-wide one and the per-user one, so the quarantine must bring the
  // list down to a single entry.
  fs::remove_all(custom_copy());
  const Value args = quarantine_args(system_copy(), user_copy());

  // `asked` tells the test that the quarantine has reached its launch, and `answer` keeps it
  // there. A second launch would call `set_value` again and throw, so the hook works for one
  // launch. The shared future can be copied into the lambda, which a plain one cannot.
  std::promise<void> asked;
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  elevator.writable = false;
  elevator.rewrite = [&asked, answered](std::vector<std::string> argv) {
    asked.set_value();
    answered.wait();
    return argv;
  };
  auto quarantine = hub.start("quarantine_plugin_copy", args);
  // Without this wait the scan below could start first and take the lock before the quarantine
  // does.
  asked.get_future().wait();

  auto scan = hub.start("scan_plugin_cleanup", Value::object());
  // The approval is still unanswered here, so a reveal that needed the lock would never return.
  EXPECT_TRUE(hub.call("reveal_cleanup_copy", Value{{"id", args["id"]}}).ok);
  EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the scan did not wait for the quarantine's lock";

  // Must come before `quarantine.get()`, which would otherwise wait for an answer that this same
  // thread has yet to give.
  answer.set_value();
  const auto quarantined = quarantine.get();
  ASSERT_TRUE(quarantined.ok) << quarantined.text;
  const auto scanned = scan.get();
  ASSERT_TRUE(scanned.ok) << scanned.text;
  // The scan ran after the quarantine: the copy is gone from the list and its backup is listed.
  auto after = json::parse(scanned.text);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["entries"].size(), 1u) << scanned.text;
  EXPECT_EQ((*after)["backups"].size(), 1u) << scanned.text;
  EXPECT_FALSE(fs::exists(system_copy()));
  EXPECT_EQ(elevator.launches().size(), 1u);
}

TEST_F(CleanupCommands, TwoScansAtOnceGiveTheSameAnswer) {
  auto first = hub.start("scan_plugin_cleanup", Value::object());
  auto second = hub.start("scan_plugin_cleanup", Value::object());
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.ok) << a.text;
  // Compares the raw texts, so the order of entries, folders and fields has to agree as well as
  // their values.
  EXPECT_EQ(a.text, b.text);
  auto scan = json::parse(a.text);
  ASSERT_TRUE(scan.ok());
  // Every approved folder is named, the missing machine-wide ones included.
  std::vector<std::string> folders;
  for (const auto& folder : (*scan)["folders"]) folders.push_back(folder.get<std::string>());
  for (const fs::path& folder : {machine.custom_folder(), machine.user_folder(), machine.system_folder(),
                                 machine.system_folder() / "Ostrevan"}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder.string()), folders.end())
        << folder << " missing from " << a.text;
  }
}

}  // namespace
}  // namespace hub
