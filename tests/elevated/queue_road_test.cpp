// The queue batch's decisions through the worker road: which rights a batch asks for, a failed job in
// the middle of a batch, a job enqueued while a batch runs, a plan that no longer matches its scope, and
// the install record after a helper that ended in the middle of an operation.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elevated/plan_validation.h"
#include "platform/os/io_error.h"
#include "queue_env.h"
#include "support/prefix_owner.h"

namespace hub::elevated {
namespace {

// A batch that changes the vendor folder and the machine-wide folder itself starts elevated as soon as
// one of them is closed to the user, whichever it is.
TEST_F(QueueBatchTest, EveryFolderOfTheBatchDecidesTheRights) {
  const auto legacy = machine.system_folder() / "BXLM.vst3";
  test::write_tree(legacy, test::bundle_files("BXLM", "0.9.0"));
  ASSERT_TRUE(save_installed_versions(machine.app(), {{"BXLM", "0.9.0"}}));
  publish("GRANVEK", "1.0.0");
  // The machine-wide folder is open to the user; the vendor folder below it is not.
  elevator.unwritable = {vendor()};
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0"), request("BXLM", Action::uninstall, {})});
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) EXPECT_EQ(job.status, Status::succeeded) << job.detail.value_or("");
  ASSERT_EQ(elevator.launches().size(), 1u);
  EXPECT_EQ(elevator.launches()[0].front(), "pkexec");
  const std::vector<fs::path> asked = elevator.asked_folders();
  EXPECT_NE(std::find(asked.begin(), asked.end(), vendor()), asked.end());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));

  // The other way round: the machine-wide folder is closed, the vendor folder open.
  elevator.unwritable = {machine.system_folder()};
  test::write_tree(legacy, test::bundle_files("BXLM", "0.9.0"));
  publish("BXLM", "1.0.0");
  auto removed = run({request("GRANVEK", Action::uninstall, {}), request("BXLM", Action::uninstall, {})});
  ASSERT_EQ(removed.size(), 2u);
  for (const auto& job : removed) EXPECT_EQ(job.status, Status::succeeded) << job.detail.value_or("");
  ASSERT_EQ(elevator.launches().size(), 2u);
  EXPECT_EQ(elevator.launches()[1].front(), "pkexec");

  // All open: a plain child.
  elevator.unwritable.clear();
  auto plain = run({request("BXLM", Action::install, "1.0.0")});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].status, Status::succeeded) << plain[0].detail.value_or("");
  ASSERT_EQ(elevator.launches().size(), 3u);
  EXPECT_EQ(elevator.launches()[2].front(), test::hub_executable().string());
}

// A Wine prefix reached through a link that root made, in a folder only root may change (a prefix on
// another disk): default installs and removals go through; a link inside the machine-wide folder is
// still refused.
TEST_F(QueueBatchTest, APrefixBehindALinkInstallsAndALinkBelowTheFolderIsRefused) {
  if (!test::runs_as_root()) GTEST_SKIP() << test::skipped(test::needs_roots_link);
  fs::create_directories(machine.system_folder());
  fs::create_directory_symlink(machine.root() / "wine", machine.root() / "linked-wine");
  machine.env().set("WINEPREFIX", (machine.root() / "linked-wine").string());
  publish("GRANVEK", "1.0.0");
  auto installed = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].status, Status::succeeded) << installed[0].detail.value_or("");
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_digest("GRANVEK", "1.0.0"));
  auto removed = run({request("GRANVEK", Action::uninstall, {})});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, Status::succeeded) << removed[0].detail.value_or("");
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));
  EXPECT_TRUE(records().empty());

  // The vendor folder itself as a link: refused by the helper, nothing placed.
  fs::remove(vendor());
  fs::create_directories(machine.root() / "elsewhere");
  fs::create_directory_symlink(machine.root() / "elsewhere", vendor());
  auto refused = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, Status::failed);
  EXPECT_EQ(refused[0].detail, linked_path_sentence);
  EXPECT_TRUE(fs::is_empty(machine.root() / "elsewhere"));
  EXPECT_TRUE(records().empty());
}

// The same prefix behind the user's own link (~/.wine leading to the real prefix): the job fails with the
// sentence, before any approval is asked, and nothing is placed; a link inside the machine-wide folder is
// refused for the user as well.
TEST_F(QueueBatchTest, APrefixBehindTheUsersOwnLinkAndALinkBelowTheFolderAreRefused) {
  const test::ActingFor user;
  point_the_prefix_through_the_users_link();
  publish("GRANVEK", "1.0.0");
  auto linked = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].status, Status::failed);
  EXPECT_EQ(linked[0].detail, linked_path_sentence);
  EXPECT_TRUE(elevator.launches().empty());
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));
  EXPECT_TRUE(records().empty());

  machine.env().set("WINEPREFIX", (machine.root() / "wine").string());
  fs::create_directories(machine.root() / "elsewhere");
  fs::create_directory_symlink(machine.root() / "elsewhere", vendor());
  auto below = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].status, Status::failed);
  EXPECT_EQ(below[0].detail, linked_path_sentence);
  EXPECT_TRUE(fs::is_empty(machine.root() / "elsewhere"));
  EXPECT_TRUE(records().empty());
}

// A helper that ends after it asked for the commit: the Hub has saved the new record by then and cannot
// tell how far the helper got. The job fails with the "could not be confirmed" sentence either way; the
// record names what the disk holds once the helper's next batch has settled the folder: a backup left
// beside the target goes back (the helper never committed), so only a change with no backup left stands.
TEST_F(QueueBatchTest, AfterAHelperEndsAtTheCommitTheRecordFollowsTheDisk) {
  enum class Left { cut_off, undone, committed };  // what stands when the Hub looks
  struct Case {
    std::string name;
    Action action;
    Left left;
    TextMap expected_records;
    std::optional<std::string> expected_version;  // at the target after the next batch; none: absent
  };
  const std::vector<Case> cases{
      {"update cut off", Action::update, Left::cut_off, {{"GRANVEK", "1.0.0"}}, "1.0.0"},
      {"update undone", Action::update, Left::undone, {{"GRANVEK", "1.0.0"}}, "1.0.0"},
      {"update committed", Action::update, Left::committed, {{"GRANVEK", "2.0.0"}}, "2.0.0"},
      {"removal cut off", Action::uninstall, Left::cut_off, {{"GRANVEK", "1.0.0"}}, "1.0.0"},
      {"removal undone", Action::uninstall, Left::undone, {{"GRANVEK", "1.0.0"}}, "1.0.0"},
      {"removal committed", Action::uninstall, Left::committed, {}, std::nullopt},
  };
  const fs::path target = vendor() / "GRANVEK.vst3";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("GRANVEK", "1.0.0");
    fs::remove_all(vendor());  // with the backup that the previous row's helper left behind
    ASSERT_TRUE(save_installed_versions(machine.app(), {}));
    ASSERT_EQ(run({request("GRANVEK", Action::install, "1.0.0")}).at(0).status, Status::succeeded);
    publish("GRANVEK", "2.0.0");

    // While the Hub saves the record at the helper's commit request the helper dies; for the undone rows
    // its previous copy is put back as a rollback would, for the committed ones deleted as a commit would.
    HookedFileOps hooked("installed.tmp-", [&] {
      test::kill_and_wait(elevator.pids().back());
      if (c.left == Left::cut_off) return;
      if (c.left == Left::undone) fs::remove_all(target);
      for (const auto& name : test::dot_entries(vendor())) {
        if (!name.starts_with(".GRANVEK.vst3.backup-")) continue;
        if (c.left == Left::undone) {
          fs::rename(vendor() / name, target);
        } else {
          fs::remove_all(vendor() / name);
        }
      }
    });
    std::optional<os::ScopedFileOps> seam(std::in_place, hooked);
    auto jobs = run(
        {request("GRANVEK", c.action, c.action == Action::update ? "2.0.0" : std::optional<std::string>())});
    seam.reset();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, Status::failed);
    const std::string detail = jobs[0].detail.value_or("");
    EXPECT_TRUE(detail.starts_with(not_confirmed_prefix)) << detail;
    EXPECT_TRUE(detail.ends_with(std::string(not_confirmed_suffix) + std::string(batch_stopped_suffix)))
        << detail;
    EXPECT_EQ(records(), c.expected_records);

    // The next batch in the folder settles what the helper left: the disk then holds what the record says.
    publish("BXLM", "1.0.0");
    ASSERT_EQ(run({request("BXLM", Action::install, "1.0.0")}).at(0).status, Status::succeeded);
    fs::remove_all(vendor() / "BXLM.vst3");
    EXPECT_EQ(records().count("BXLM"), 1u);
    if (c.expected_version) {
      EXPECT_EQ(executable_at(target), executable_digest("GRANVEK", *c.expected_version));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(test::dot_entries(vendor()).empty());
  }
}

// Publishes GRANVEK, BXLM and KRNQ and installs them in one batch; the three jobs.
std::vector<Job> install_three(QueueBatchTest& test) {
  for (const std::string slug : {"GRANVEK", "BXLM", "KRNQ"}) test.publish(slug, "1.0.0");
  return test.run({test.request("GRANVEK", Action::install, "1.0.0"),
                   test.request("BXLM", Action::install, "1.0.0"),
                   test.request("KRNQ", Action::install, "1.0.0")});
}

// The second of three protected jobs fails at its commit (its record cannot be saved): the helper puts
// the previous state back, the job fails alone, and the third job runs in the same session.
TEST_F(QueueBatchTest, AFailedJobInTheMiddleKeepsTheSessionForTheNext) {
  HookedFileOps hooked(
      "installed.tmp-", [] {}, 2, std::make_error_code(std::errc::io_error));
  os::ScopedFileOps seam(hooked);
  auto jobs = install_three(*this);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(jobs[1].status, Status::failed);
  EXPECT_EQ(jobs[1].detail, "Could not save the install record: could not save installed plugin versions: " +
                                os::io_error_text(EIO) +
                                ". Install record was not committed; previous installation restored. "
                                "Previous installation preserved.");
  EXPECT_EQ(jobs[2].status, Status::succeeded) << jobs[2].detail.value_or("");
  EXPECT_EQ(elevator.launches().size(), 1u);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.0"}}));
}

// A job enqueued while a batch runs is not part of it: the jobs of the batch share its session, and
// the new job, once claimed, forms a new batch with a new approval.
TEST_F(QueueBatchTest, AJobEnqueuedWhileTheBatchRunsStartsANewBatch) {
  for (const std::string slug : {"GRANVEK", "BXLM", "KRNQ"}) publish(slug, "1.0.0");
  // While the first job records its result.
  HookedFileOps hooked("installed.tmp-", [this] {
    auto queued = engine::enqueue_install_jobs(
        engine::QueueContext{machine.app(), *queue, *credentials, operations, desktop, log.sink()},
        {request("BXLM", Action::install, "1.0.0")}, std::nullopt);
    EXPECT_TRUE(queued.ok()) << (queued.ok() ? "" : queued.error());
  });
  os::ScopedFileOps seam(hooked);
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0"), request("KRNQ", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) EXPECT_EQ(job.status, Status::succeeded) << job.detail.value_or("");
  const auto all = engine::queue_snapshot(*queue).jobs;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].request.slug, "BXLM");
  EXPECT_EQ(all[2].status, Status::succeeded) << all[2].detail.value_or("");
  // GRANVEK and KRNQ in the first session, BXLM in a second one.
  ASSERT_EQ(elevator.launches().size(), 2u);
  EXPECT_EQ(records(), (TextMap{{"BXLM", "1.0.0"}, {"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.0"}}));
}

// A job whose plugin folders changed after its batch was formed (a legacy copy appeared, so its plan
// now also migrates) no longer matches its approved scope: it fails alone and the batch goes on.
TEST_F(QueueBatchTest, APlanThatNoLongerMatchesItsScopeFailsAlone) {
  HookedFileOps hooked("installed.tmp-", [this] {
    test::write_tree(machine.system_folder() / "BXLM.vst3", test::bundle_files("BXLM", "0.9.0"));
  });
  os::ScopedFileOps seam(hooked);
  auto jobs = install_three(*this);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(jobs[1].status, Status::failed);
  EXPECT_EQ(jobs[1].detail, operation_changed_sentence);
  EXPECT_EQ(jobs[2].status, Status::succeeded) << jobs[2].detail.value_or("");
  EXPECT_EQ(elevator.launches().size(), 1u);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  EXPECT_TRUE(fs::exists(machine.system_folder() / "BXLM.vst3"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.0"}}));
}

}  // namespace
}  // namespace hub::elevated
