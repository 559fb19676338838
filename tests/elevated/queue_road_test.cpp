// The queue batch's decisions through the worker road: which rights a batch asks for, a failed job in
// the middle of a batch, a job enqueued while a batch runs, a plan that no longer matches its scope, and
// the install record after a helper that ended in the middle of an operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "elevated/plan_validation.h"
#include "queue_env.h"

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

// A Wine prefix reached through a link (a prefix on another disk): default installs and removals go
// through; a link inside the machine-wide folder is still refused.
TEST_F(QueueBatchTest, APrefixBehindALinkInstallsAndALinkBelowTheFolderIsRefused) {
  fs::create_directories(machine.system_folder());
  fs::create_directory_symlink(machine.root() / "wine", machine.root() / "linked-wine");
  machine.env().set("WINEPREFIX", (machine.root() / "linked-wine").string());
  publish("GRANVEK", "1.0.0");
  auto installed = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].status, Status::succeeded) << installed[0].detail.value_or("");
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_bytes("GRANVEK", "1.0.0"));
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

}  // namespace
}  // namespace hub::elevated
