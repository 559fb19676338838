// End to end through the install queue: the worker with the real batch client, the real executable as
// the helper child, the loopback HTTPS server as the maker's site and a temp Wine prefix whose machine-wide
// VST3 folder receives the bundles (CI runs as root, so the helper starts as a plain child; the pkexec
// road goes through the recording launch seam).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elevated/plan_validation.h"
#include "platform/os/executable.h"
#include "platform/os/folders.h"
#include "queue_env.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

// GRANVEK 1, written at `source`, placed through `batch`: the new bundle and its record are in place.
void place_granvek(QueueBatchTest& env, QueueBatch& batch, const fs::path& source) {
  test::write_tree(source, test::bundle_files("GRANVEK", "1"));
  engine::RecordChange change;
  change.set["GRANVEK"] = "1";
  const fs::path destination = env.vendor() / "GRANVEK.vst3";
  const engine::CommitWork work{
      .placements = {engine::Placement{.source = source, .destination = destination}},
      .app = env.machine.app(),
      .records = change};
  auto placed = batch.plan_system_install("GRANVEK", source, destination, false, work);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(test::read_file(destination / "Contents/x86_64-win/GRANVEK.vst3"), "MZ GRANVEK 1");
  EXPECT_EQ(env.records(), (TextMap{{"GRANVEK", "1"}}));
}

TEST_F(QueueBatchTest, InstallUpdateAndRemoveInTheVendorFolderWithOneHelperPerBatch) {
  const std::vector<std::string> slugs{"GRANVEK", "BXLM", "KRNQ"};
  std::vector<Request> installs;
  for (const auto& slug : slugs) {
    publish(slug, "1.0.0");
    installs.push_back(request(slug, Action::install, "1.0.0"));
  }
  auto jobs = run(installs);
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.status, Status::succeeded) << job.detail.value_or("");
    const auto bundle = vendor() / engine::bundle_file_name(job.request.slug);
    EXPECT_EQ(job.detail, "Installed and verified: " + bundle.string() + ". Restart or rescan your DAW.");
    EXPECT_EQ(executable_at(bundle), executable_digest(job.request.slug, "1.0.0"));
  }
  // One approval, one helper, one Begin for the three protected jobs.
  ASSERT_EQ(elevator.launches().size(), 1u);
  const auto launch = elevator.launches()[0];
  // The helper's command line names its socket and nothing secret: the nonce went to its standard input.
  ASSERT_EQ(launch.size(), 3u);
  EXPECT_EQ(launch[0], test::hub_executable().string());
  EXPECT_EQ(launch[1], "--ostv-vst3-helper");
  EXPECT_EQ(fs::path(launch[2]).filename(), "helper.sock");
  ASSERT_EQ(elevator.nonces().size(), 1u);
  EXPECT_EQ(elevator.nonces()[0].size(), 64u);
  EXPECT_EQ(records(), (TextMap{{"BXLM", "1.0.0"}, {"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.0"}}));
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // An update in a new batch: a new approval.
  publish("GRANVEK", "2.0.0");
  auto updated = run({request("GRANVEK", Action::update, "2.0.0")});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].status, Status::succeeded) << updated[0].detail.value_or("");
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_digest("GRANVEK", "2.0.0"));
  EXPECT_EQ(records().at("GRANVEK"), "2.0.0");
  EXPECT_EQ(elevator.launches().size(), 2u);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // A removal.
  auto removed = run({request("BXLM", Action::uninstall, std::nullopt)});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, Status::succeeded) << removed[0].detail.value_or("");
  EXPECT_EQ(removed[0].detail, engine::removed_sentence);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "2.0.0"}, {"KRNQ", "1.0.0"}}));
  EXPECT_EQ(elevator.launches().size(), 3u);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // Every download folder went with its job.
  EXPECT_TRUE(fs::is_empty(machine.temp_folder()));
}

TEST_F(QueueBatchTest, ALegacyCopyMovesIntoTheVendorFolderUnderOneCommit) {
  const auto legacy = machine.system_folder() / "GRANVEK.vst3";
  test::write_tree(legacy, test::bundle_files("GRANVEK", "0.9.0"));
  ASSERT_TRUE(save_installed_versions(machine.app(), {{"GRANVEK", "0.9.0"}}));
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::update, "1.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(jobs[0].detail, "Installed and verified: " + (vendor() / "GRANVEK.vst3").string() +
                                ". Restart or rescan your DAW.");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_digest("GRANVEK", "1.0.0"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));
  EXPECT_TRUE(test::dot_entries(machine.system_folder()).empty());
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // A legacy move changes the machine-wide folder itself: that is the folder whose rights decide.
  ASSERT_FALSE(elevator.asked_folders().empty());
  EXPECT_EQ(elevator.asked_folders().back(), machine.system_folder());
}

TEST_F(QueueBatchTest, ARefusedApprovalFailsEveryProtectedJobOfTheBatchWithoutASecondPrompt) {
  elevator.writable = false;
  elevator.pkexec = test::RecordingElevator::Pkexec::dismiss;
  publish("GRANVEK", "1.0.0");
  publish("BXLM", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0"), request("BXLM", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.status, Status::failed);
    EXPECT_EQ(job.detail, approval_cancelled_sentence);
  }
  ASSERT_EQ(elevator.launches().size(), 1u);
  // The pkexec road: pkexec runs the Hub's executable with the helper's three arguments, and what pkexec
  // clears of the environment follows the nonce on the helper's standard input.
  const auto launch = elevator.launches()[0];
  ASSERT_EQ(launch.size(), 4u);
  EXPECT_EQ(launch[0], "pkexec");
  EXPECT_EQ(launch[1], test::hub_executable().string());
  EXPECT_EQ(launch[2], "--ostv-vst3-helper");
  ASSERT_EQ(elevator.inputs().size(), 1u);
  EXPECT_EQ(elevator.inputs()[0], elevator.nonces()[0] +
                                      "\nWINEPREFIX=" + (machine.root() / "wine").string() +
                                      "\nTMPDIR=" + os::temp_dir().string() + "\n");
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));

  // The next batch asks again; an unauthorized request has its own sentence.
  elevator.pkexec = test::RecordingElevator::Pkexec::not_authorized;
  auto retried = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(retried.size(), 1u);
  ASSERT_TRUE(retried[0].detail.has_value());
  EXPECT_TRUE(retried[0].detail->starts_with(approval_request_failed_prefix)) << *retried[0].detail;
  EXPECT_EQ(elevator.launches().size(), 2u);

  // Approved through pkexec: the helper runs and installs.
  elevator.pkexec = test::RecordingElevator::Pkexec::approve;
  auto approved = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].status, Status::succeeded) << approved[0].detail.value_or("");
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));
}

// The Hub installed in a folder whose name holds "=" (or reads like an assignment, or holds spaces):
// pkexec runs that executable itself, and protected installs and removals go through. Before, pkexec
// ran /usr/bin/env, which took the executable's path for one more assignment and ran the helper switch
// as the program: every protected operation failed with the sentence of an unauthorized request.
TEST_F(QueueBatchTest, ProtectedOperationsGoThroughFromAnyInstallPath) {
  elevator.writable = false;
  publish("GRANVEK", "1.0.0");
  const test::TempDir installs;
  for (const std::string folder : {"hub=1", "WINEPREFIX=elsewhere", "Ostrevan Hub (x64); v2"}) {
    SCOPED_TRACE(folder);
    const fs::path executable = installs / folder / "ostrevan-hub";
    fs::create_directories(executable.parent_path());
    std::error_code linked;
    fs::create_hard_link(test::hub_executable(), executable, linked);
    if (linked) fs::copy_file(test::hub_executable(), executable);
    const os::ScopedRunningExecutable installed(executable);
    const std::size_t launched = elevator.launches().size();

    auto installed_jobs = run({request("GRANVEK", Action::install, "1.0.0")});
    ASSERT_EQ(installed_jobs.size(), 1u);
    EXPECT_EQ(installed_jobs[0].status, Status::succeeded) << installed_jobs[0].detail.value_or("");
    EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_digest("GRANVEK", "1.0.0"));
    auto removed = run({request("GRANVEK", Action::uninstall, std::nullopt)});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].status, Status::succeeded) << removed[0].detail.value_or("");
    EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));
    EXPECT_TRUE(records().empty());

    const auto launches = elevator.launches();
    ASSERT_EQ(launches.size(), launched + 2);
    for (std::size_t i = launched; i < launches.size(); ++i) {
      ASSERT_EQ(launches[i].size(), 4u);
      EXPECT_EQ(launches[i][0], "pkexec");
      EXPECT_EQ(launches[i][1], executable.string());
    }
  }
}

// A relative TMPDIR and no XDG_RUNTIME_DIR: the Hub's socket lies in /tmp, whose absolute path the
// helper is given, and the helper's temp folder is /tmp as well, on both roads. Before, the helper was
// handed a relative socket path, refused it, and the Hub answered that the installer exited before
// connecting.
TEST_F(QueueBatchTest, ARelativeTempFolderWithoutARuntimeFolderStillReachesTheHelper) {
  machine.env().set("XDG_RUNTIME_DIR", std::nullopt);
  // A relative path to a folder that exists, so that nothing is made in the working folder.
  const fs::path relative = fs::relative(machine.temp_folder(), fs::current_path());
  ASSERT_FALSE(relative.empty());
  ASSERT_TRUE(relative.is_relative());
  machine.env().set("TMPDIR", relative.string());
  publish("GRANVEK", "1.0.0");
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "a plain child" : "through pkexec");
    elevator.writable = plain;
    const std::size_t launched = elevator.launches().size();
    auto jobs = run({request("GRANVEK", plain ? Action::install : Action::uninstall,
                             plain ? std::optional<std::string>("1.0.0") : std::nullopt)});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
    EXPECT_EQ(fs::exists(vendor() / "GRANVEK.vst3"), plain);
    ASSERT_EQ(elevator.launches().size(), launched + 1);
    const fs::path socket = elevator.launches().back().back();
    EXPECT_TRUE(socket.is_absolute()) << socket;
    EXPECT_EQ(socket.parent_path().parent_path(), fs::path("/tmp")) << socket;
    EXPECT_TRUE(elevator.inputs().back().ends_with("\nTMPDIR=/tmp\n")) << elevator.inputs().back();
  }
}

TEST_F(QueueBatchTest, AHelperWithAnotherNonceIsNeverTalkedTo) {
  elevator.rewrite = [](std::vector<std::string> argv) {
    argv.back() = std::string(64, 'a');
    return argv;
  };
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  EXPECT_EQ(jobs[0].detail, exited_before_connecting_sentence);
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));
}

TEST_F(QueueBatchTest, AnUnknownSlugFailsAloneAndTheValidJobsRun) {
  // A history file may carry a job whose slug is no (longer a) product.
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.at(0).status, Status::succeeded) << jobs[0].detail.value_or("");
  QueueBatch batch(machine.app(), test::test_batch_config());
  engine::Snapshot snapshot;
  snapshot.jobs.push_back(
      Job{.id = "a", .request = request("NOSUCH", Action::install, "1"), .status = Status::running});
  snapshot.jobs.push_back(
      Job{.id = "b", .request = request("GRANVEK", Action::update, "1"), .status = Status::queued});
  batch.resolve(snapshot.jobs[0], snapshot);
  ASSERT_EQ(batch.scopes().size(), 1u);
  EXPECT_EQ(batch.scopes()[0].slug, "GRANVEK");
  const engine::CommitWork work{.placements = {}, .app = machine.app(), .records = {}};
  auto unknown = batch.plan_system_install("NOSUCH", std::nullopt, vendor() / "NOSUCH.vst3", false, work);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), unknown_product_sentence);
  EXPECT_EQ(elevator.launches().size(), 1u);  // nothing launched for it
}

// The Hub applies every rule to a plan before it asks for the approval: a plan that its own checks
// refuse (the manifest, the plan validation, the batch's scopes) launches nothing, and the first sound
// plan of the same batch then starts the batch's one helper.
TEST_F(QueueBatchTest, APlanTheHubRefusesLaunchesNothingAndTheNextSoundPlanStartsTheHelper) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> spoil;  // turns a sound BXLM bundle into a refused one
    bool migrate_legacy;
    std::string_view sentence;
  };
  const std::vector<Case> cases{
      {"a link inside the bundle",
       [](const fs::path& bundle) { fs::create_symlink("x86_64-win", bundle / "Contents" / "link"); }, false,
       linked_path_sentence},
      {"no executable", [](const fs::path& bundle) { fs::remove(bundle / "Contents/x86_64-win/BXLM.vst3"); },
       false, missing_executable_sentence},
      {"a file name ending in a dot",
       [](const fs::path& bundle) {
         test::write_tree(bundle, {{"Contents/Resources/notes.", "x"}});
       },
       false, invalid_manifest_sentence},
      {"a plan outside its scope", [](const fs::path&) {}, true, operation_changed_sentence},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    fs::remove_all(vendor());
    ASSERT_TRUE(save_installed_versions(machine.app(), {}));
    QueueBatch batch(machine.app(), test::test_batch_config());
    engine::Snapshot snapshot;
    snapshot.jobs.push_back(
        Job{.id = "a", .request = request("BXLM", Action::install, "1"), .status = Status::running});
    snapshot.jobs.push_back(
        Job{.id = "b", .request = request("GRANVEK", Action::install, "1"), .status = Status::queued});
    batch.resolve(snapshot.jobs[0], snapshot);
    ASSERT_EQ(batch.scopes().size(), 2u);
    const std::size_t launched = elevator.launches().size();

    const fs::path refused_bundle = machine.root() / ("dl-a" + std::to_string(round)) / "BXLM.vst3";
    test::write_tree(refused_bundle, test::bundle_files("BXLM", "1"));
    c.spoil(refused_bundle);
    const engine::CommitWork nothing{.placements = {}, .app = machine.app(), .records = {}};
    auto refused =
        batch.plan_system_install("BXLM", refused_bundle, vendor() / "BXLM.vst3", c.migrate_legacy, nothing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.sentence);
    EXPECT_EQ(elevator.launches().size(), launched) << "a refused plan asked for the approval";
    EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));

    place_granvek(*this, batch, machine.root() / ("dl-b" + std::to_string(round)) / "GRANVEK.vst3");
    EXPECT_EQ(elevator.launches().size(), launched + 1);
    batch.close();
  }
}

// A prefix reached through the user's own link (~/.wine leading to the real prefix) is refused by the
// Hub with the helper's sentence, before any approval is asked, for an install and for plugin cleanup's
// removal alike; with WINEPREFIX pointing at the real folder the same install starts the helper.
TEST_F(QueueBatchTest, APrefixBehindTheUsersOwnLinkAsksForNoApproval) {
  const test::ActingFor user;
  point_the_prefix_through_the_users_link();
  const fs::path linked_vendor =
      machine.root() / "home/.wine/drive_c/Program Files/Common Files/VST3/Ostrevan";

  QueueBatch batch(machine.app(), test::test_batch_config());
  engine::Snapshot snapshot;
  snapshot.jobs.push_back(
      Job{.id = "a", .request = request("GRANVEK", Action::install, "1"), .status = Status::running});
  batch.resolve(snapshot.jobs[0], snapshot);
  const fs::path source = machine.root() / "dl" / "GRANVEK.vst3";
  test::write_tree(source, test::bundle_files("GRANVEK", "1"));
  const engine::CommitWork nothing{.placements = {}, .app = machine.app(), .records = {}};
  auto refused = batch.plan_system_install("GRANVEK", source, linked_vendor / "GRANVEK.vst3", false, nothing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), linked_path_sentence);
  auto removal = remove_system_copy("GRANVEK", linked_vendor / "GRANVEK.vst3", machine.root() / "backup",
                                    "fingerprint", machine.root() / "retained", test::test_batch_config());
  ASSERT_FALSE(removal.ok());
  EXPECT_EQ(removal.error(), linked_path_sentence);
  EXPECT_TRUE(elevator.launches().empty());
  batch.close();

  machine.env().set("WINEPREFIX", (machine.root() / "wine").string());
  QueueBatch real(machine.app(), test::test_batch_config());
  real.resolve(snapshot.jobs[0], snapshot);
  place_granvek(*this, real, machine.root() / "dl-real" / "GRANVEK.vst3");
  EXPECT_EQ(elevator.launches().size(), 1u);
  real.close();
}

TEST_F(QueueBatchTest, AHelperKilledAtTheCommitStopsTheBatchAndTheRecordMatchesTheDisk) {
  publish("GRANVEK", "1.0.0");
  ASSERT_EQ(run({request("GRANVEK", Action::install, "1.0.0")}).at(0).status, Status::succeeded);
  const TextMap before = records();

  // The helper dies while the Hub records the result (the old bundle has been moved aside by then).
  HookedFileOps hooked("installed.tmp-", [this] { test::kill_and_wait(elevator.pids().back()); });
  os::ScopedFileOps seam(hooked);
  publish("GRANVEK", "2.0.0");
  publish("BXLM", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::update, "2.0.0"), request("BXLM", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  ASSERT_TRUE(jobs[0].detail.has_value());
  const std::string& detail = *jobs[0].detail;
  EXPECT_TRUE(detail.starts_with(not_confirmed_prefix)) << detail;
  EXPECT_TRUE(detail.ends_with(std::string(not_confirmed_suffix) + std::string(batch_stopped_suffix)))
      << detail;
  // The rest of the batch is stopped with the same text, without running.
  EXPECT_EQ(jobs[1].status, Status::failed);
  EXPECT_EQ(jobs[1].detail, detail);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  // The helper was killed after the swap, before it committed: the new bundle is in place for now, but
  // its backup beside it goes back at the helper's next batch, so the record keeps the old release.
  EXPECT_EQ(before, (TextMap{{"GRANVEK", "1.0.0"}}));
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_digest("GRANVEK", "2.0.0"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));

  // The old bundle is complete under its backup sibling.
  std::vector<std::string> old_copies;
  for (const auto& name : test::dot_entries(vendor())) {
    if (name.starts_with(".GRANVEK.vst3.backup-") &&
        test::read_file(vendor() / name / "Contents/x86_64-win/GRANVEK.vst3") ==
            executable_bytes("GRANVEK", "1.0.0"))
      old_copies.push_back(name);
  }
  EXPECT_EQ(old_copies.size(), 1u);
}

}  // namespace
}  // namespace hub::elevated
