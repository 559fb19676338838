/*
 * Runs plugin bundle installs, updates and removals on temporary folders and checks the returned
 * sentence, the bundle left in place, the stage and backup siblings beside it, and the saved
 * version record. The Placing fixture supplies a source bundle, an empty plugins folder and a
 * two-entry record. A test arranges that state, adds faults through a FaultInjector where it wants
 * a step to fail, calls activate_bundle, run_placement_transaction or run_remove_job, and reads
 * the disk back. Removing extends the fixture with a RemovalContext whose callbacks use the
 * fixture's own members. The last part of a transaction is its commit step, so many tests ask what
 * is on disk when a step before, during or after it fails.
 */
#include "engine/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/store.h"
#include "core/unique_id.h"
#include "engine/engine_env.h"
#include "platform/os/file_ops.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using os::FileOp;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

// How an injected EIO reads inside the expected sentences; 5 is its number on Linux.
const std::string eio_text = "Input/output error (os error 5)";

// Dereferences the optional path unchecked, so it needs a bundle name that bundle_executable_path
// accepts. Stage and backup siblings go through granvek_executable_in instead.
fs::path executable_of(const fs::path& bundle) { return *bundle_executable_path(bundle); }
// The executable of GRANVEK's bundle under any name (its backup or stage sibling).
fs::path granvek_executable_in(const fs::path& folder) { return folder / "Contents/x86_64-win/GRANVEK.vst3"; }

// Renames that may replace an entry, among the calls in the plugin folders (the record file's own
// atomic save uses one on its temp file, which is fine).
std::size_t replacing_renames_in(const FaultInjector& faults, const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& call : faults.calls()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test on
    // the path being renamed: an entry under plugins counts, one under appdata does not. The
    // no-replace and exchange renames are recorded as other operations and stay out of the count.
    if (call.op == FileOp::rename && call.path.rfind(folder.string(), 0) == 0) ++count;
  }
  return count;
}

// The executable and marker texts differ between old and new bundles, so a test can tell which
// copy it finds and whether both halves came from the same one. A failed ASSERT here leaves this
// function only; the calling test goes on.
void make_bundle(const fs::path& bundle, const std::string& executable, const std::string& marker) {
  fs::create_directories(bundle / "Contents/x86_64-win");
  fs::create_directories(bundle / "Contents/Resources");
  std::FILE* exe = std::fopen(executable_of(bundle).c_str(), "wb");
  ASSERT_NE(exe, nullptr);
  std::fwrite(executable.data(), 1, executable.size(), exe);
  std::fclose(exe);
  std::FILE* other = std::fopen((bundle / "Contents/Resources/marker.txt").c_str(), "wb");
  ASSERT_NE(other, nullptr);
  std::fwrite(marker.data(), 1, marker.size(), other);
  std::fclose(other);
}

// Sorted because directory iteration has no fixed order. Names starting with a dot sort before
// capital letters, so hidden siblings come ahead of the bundle in an expected list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members are initialised in declaration order and the paths are built from temp, so temp has to
// stay first. That also makes it the last to be destroyed.
class Placing : public ::testing::Test {
 protected:
  TempDir temp;
  AppData app{temp / "appdata"};
  fs::path plugins = temp / "plugins";
  fs::path source = temp / "download" / "GRANVEK.vst3";
  fs::path destination = plugins / "GRANVEK.vst3";
  // An install of GRANVEK changes the first entry; the second is there to show that the change is
  // merged into the record and does not replace it.
  const TextMap old_records{{"GRANVEK", "0.9"}, {"KRNQ", "1.0.1"}};

  // Leaves destination absent, so install() is a first install unless the test calls
  // with_old_bundle() beforehand.
  void SetUp() override {
    make_bundle(source, "MZ new executable", "new");
    fs::create_directories(plugins);
    ASSERT_TRUE(save_installed_versions(app, old_records).ok());
  }

  void with_old_bundle() { make_bundle(destination, "MZ old executable", "old"); }

  // The change names GRANVEK alone: 0.9 becomes 1.0.0 and KRNQ is expected to stay at 1.0.1.
  CommitWork install_work() const {
    RecordChange change;
    change.set = {{"GRANVEK", "1.0.0"}};
    return CommitWork{{Placement{source, destination}}, app, change};
  }

  // The same placement goes in twice, once as the move to carry out and once inside the work that
  // commits it.
  Result<Warnings> install() const {
    return activate_bundle({Placement{source, destination}}, install_work());
  }

  std::string marker_at(const fs::path& bundle) const {
    return test::read_file(bundle / "Contents/Resources/marker.txt");
  }
};

TEST_F(Placing, AFirstInstallMakesNoBackupAndSavesTheRecord) {
  // No fault is injected; the object is here for its list of file calls, so it must exist before
  // install() runs.
  FaultInjector calls;
  const auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(marker_at(destination), "new");
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.1"}}));
  // Only the stage moved, and never by a rename that may replace.
  EXPECT_EQ(calls.count(FileOp::rename_noreplace), 1u);
  EXPECT_EQ(replacing_renames_in(calls, plugins), 0u);
  EXPECT_TRUE(fs::exists(source));  // the extracted bundle is copied, not moved
}

TEST_F(Placing, AnUpdateReplacesTheOldBundleAndDeletesTheBackup) {
  with_old_bundle();
  const auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(marker_at(destination), "new");
  EXPECT_EQ(test::read_file(executable_of(destination)), "MZ new executable");
  // A single name in the folder shows that both the stage and the backup are gone.
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.1"}}));
}

TEST_F(Placing, ADanglingLinkAtTheDestinationIsMovedAsideNotFollowed) {
  // A check that follows links, such as fs::exists, reports this entry as absent although the name
  // is taken. Treating it as a first install would then meet an occupied destination.
  fs::create_symlink(temp / "nowhere", destination);
  const auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(marker_at(destination), "new");
  // Had the install written through the link, its target would now exist.
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

TEST_F(Placing, TheSiblingNamesCarryTheBundleNameAndOneId) {
  // The fault patterns in the tests below, such as *.stage-* and *.backup-*, depend on this form
  // of the names.
  EXPECT_EQ(stage_sibling(destination, "1-2-3"), plugins / ".GRANVEK.vst3.stage-1-2-3");
  EXPECT_EQ(backup_sibling(destination, "1-2-3"), plugins / ".GRANVEK.vst3.backup-1-2-3");
}

// Ids repeat across processes when the clock and process id are frozen: a link or a file that a
// leftover holds under the next stage or backup name (neither of which settling takes for a copy of the
// Hub's) is left alone, and the transaction draws another id.
TEST_F(Placing, ANameThatALeftoverHoldsIsNeverTakenOver) {
  test::ScopedEnv frozen;
  frozen.set("OSTREVAN_HUB_ID_CLOCK_NS", "5");
  frozen.set("OSTREVAN_HUB_ID_PROCESS", "7");
  with_old_bundle();
  make_bundle(temp / "elsewhere", "MZ elsewhere", "elsewhere");
  // With clock and process frozen, the counter is the part of the id that still changes, so
  // reading it here predicts the next ids: a counter of 12 gives 7-5-12, then 7-5-13. Nothing that
  // draws an id may come between this line and install().
  const std::uint64_t next = id_counter.load();
  const auto id = [next](std::uint64_t step) { return "7-5-" + std::to_string(next + step); };
  // The link takes the stage name of the first predicted id, and the file takes the backup name of
  // the second, so both kinds of collision are set up.
  const fs::path linked = stage_sibling(destination, id(0));
  const fs::path file = backup_sibling(destination, id(1));
  fs::create_directory_symlink(temp / "elsewhere", linked);
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("leftover", out);
    std::fclose(out);
  }

  const auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->empty());
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(marker_at(destination), "new");
  EXPECT_TRUE(fs::is_symlink(linked));
  // A stage copied through the link would have changed this marker to "new".
  EXPECT_EQ(marker_at(temp / "elsewhere"), "elsewhere");
  EXPECT_EQ(test::read_file(file), "leftover");
  EXPECT_EQ(names_in(plugins),
            (std::vector<std::string>{file.filename().string(), linked.filename().string(), "GRANVEK.vst3"}));
}

// One transaction at a time in a folder: an install waits while another claim holds the folder, then
// runs; a claim that cannot be had in time is a sentence.
TEST_F(Placing, AnInstallWaitsForTheFolderThatAnotherTransactionHolds) {
  with_old_bundle();
  auto folder = os::open_folder(plugins, os::Links::follow);
  ASSERT_TRUE(folder.ok());
  // Held in an optional so that reset() can give the claim up at a chosen point while the other
  // thread is running.
  std::optional<Result<os::FileLock>> held(claim_plugin_folder(folder.value));
  ASSERT_TRUE(held->ok());
  // A wait of zero gets the refusal at once. The first claim belongs to this same process and
  // thread, so the claim also has to exclude a second one made from within the process.
  auto refused = claim_plugin_folder(folder.value, std::chrono::milliseconds(0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Another installation is changing " + plugins.string() + ". Try again once it has finished.");

  // The result is built on the installing thread, so it starts empty. The join below puts that
  // write before the reads in this thread.
  std::optional<Result<Warnings>> placed;
  std::thread installing([&] { placed.emplace(install()); });
  // Whenever the claim goes, before or during the install's wait, the install then has the folder.
  held.reset();
  installing.join();
  ASSERT_TRUE(placed.has_value());
  ASSERT_TRUE(placed->ok()) << placed->error();
  EXPECT_EQ(marker_at(destination), "new");
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
}

TEST_F(Placing, RefusesADestinationWithoutParentOrName) {
  // A bare relative name has an empty parent path, which leaves no folder to put a stage or backup
  // in.
  auto result = activate_bundle({Placement{source, "GRANVEK.vst3"}}, install_work());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(no_parent_folder_sentence) + std::string(preserved_suffix));
  // std::filesystem gives ".." as the filename of this path, so testing for an empty filename
  // would not be enough to refuse it.
  result = activate_bundle({Placement{source, plugins / ".."}}, install_work());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(no_name_sentence) + std::string(preserved_suffix));
}

TEST_F(Placing, RefusesAMissingExtractedBundle) {
  with_old_bundle();
  // The sentence has to name this missing source, not the destination, and the old bundle must
  // remain without a stage beside it.
  const fs::path missing = temp / "download" / "KRNQ.vst3";
  const auto result = activate_bundle({Placement{missing, destination}}, install_work());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            std::string(missing_bundle_prefix) + missing.string() + std::string(preserved_suffix));
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(marker_at(destination), "old");
}

// A failure injected at each step of an update: the sentence, where the old bundle is, what is left.
struct FaultCase {
  const char* label;
  // Injected together before the run. A case has several when one fault steers the code onto a
  // path, such as the roll-back or the copy through memory, and the next makes that path fail.
  std::vector<Fault> faults;
  // The whole expected sentence, given the destination and the backup path the run used.
  std::function<std::string(const std::string& destination, const std::string& backup)> sentence;
  bool old_left_as_backup = false;  // the old copy stays under its backup name (named above)
};

TEST_F(Placing, AFailureAtEachStepKeepsTheOldBundle) {
  // Used by the cases in which the old bundle ends up back in its place. The two cases with
  // old_left_as_backup spell out their sentence, because there the user has to be told where the
  // old copy is.
  const auto preserved = [](std::string e) { return e + ". Previous installation preserved."; };
  // at() matches the path an operation works on and renamed_to() the target of a rename, which
  // tells the no-replace renames apart: destination to backup is caught by its target, stage to
  // destination by a stage path, and backup to destination by a backup path.
  const std::vector<FaultCase> cases{
      {"staging copy",
       {Fault::on(FileOp::create_exclusive).at("*.stage-*/marker.txt").with(EIO)},
       [&](const std::string& d, const std::string&) {
         // Staging comes before any rename, so the old bundle has not been touched when this is
         // returned.
         return preserved("could not prepare " + d + ": " + eio_text);
       }},
      {"staging copy failing in the kernel copy",
       {Fault::on(FileOp::copy_range).at("*.stage-*").with(ENOSPC)},
       [&](const std::string& d, const std::string&) {
         return preserved("could not prepare " + d + ": No space left on device (os error 28)");
       }},
      {"staging copy through memory (no in-kernel copy) failing at a write",
       {Fault::on(FileOp::copy_range).at("*.stage-*").with(EXDEV),
        Fault::on(FileOp::write_all).at("*.stage-*").with(ENOSPC)},
       [&](const std::string& d, const std::string&) {
         // EXDEV from the in-kernel copy is not an error for the user: it sends the copy through
         // memory, where the second fault hits. The sentence must therefore carry error 28 from
         // the write and nothing about EXDEV.
         return preserved("could not prepare " + d + ": No space left on device (os error 28)");
       }},
      {"moving the old bundle aside (a DAW holds it)",
       {Fault::on(FileOp::rename_noreplace).renamed_to("*.backup-*").with(EBUSY)},
       [&](const std::string& d, const std::string&) {
         return preserved("Close your DAW and retry. Could not move " + d +
                          ": Device or resource busy (os error 16)");
       }},
      {"reading the destination",
       {Fault::on(FileOp::status).at("*/plugins/GRANVEK.vst3").with(EIO)},
       [&](const std::string& d, const std::string&) {
         // A destination that cannot be examined must not be taken for an absent one, since that
         // would skip the backup. The pattern ends at the bundle's own name and so leaves the
         // siblings alone.
         return preserved("Close your DAW and retry. Could not move " + d + ": " + eio_text);
       }},
      {"activating the stage",
       {Fault::on(FileOp::rename_noreplace).at("*.stage-*").with(EIO)},
       [&](const std::string& d, const std::string&) {
         // The old bundle is already under its backup name here, so "preserved" holds only because
         // the roll-back renames it back.
         return preserved("Could not activate " + d + ": " + eio_text);
       }},
      {"a file system without RENAME_NOREPLACE",
       {Fault::on(FileOp::rename_noreplace).at("*.stage-*").with(EINVAL)},
       [&](const std::string& d, const std::string&) {
         // EINVAL is how Linux reports a file system that lacks the flag. The install gives up and
         // does not fall back to a plain rename, which could replace an entry; the count of
         // replacing renames below checks that.
         return preserved("Could not activate " + d + ": Invalid argument (os error 22)");
       }},
      {"activating, then restoring the backup",
       {Fault::on(FileOp::rename_noreplace).at("*.stage-*").with(EIO),
        Fault::on(FileOp::rename_noreplace).at("*.backup-*").with(EIO)},
       [&](const std::string& d, const std::string& b) {
         // The move aside succeeds, then both the activation and the way back fail. Nothing is
         // left at the destination, so the sentence has to carry the backup path.
         return "Could not activate " + d + ": " + eio_text +
                ". Recovery needs attention: Could not restore " + d + ": " + eio_text +
                ". Previous copy retained at " + b;
       },
       true},
      {"saving the record",
       {Fault::on(FileOp::create_exclusive).at("*/installed.tmp-*").with(ENOSPC)},
       [&](const std::string& d, const std::string&) {
         (void)d;
         // By now the new bundle is in place, so this failure tests the undoing of a finished
         // placement. Staging uses create_exclusive too, which is why the pattern is limited to
         // the record's temp file.
         return preserved("could not save installed plugin versions: No space left on device (os error 28)");
       }},
      {"saving the record, then swapping the new bundle with the backup",
       {Fault::on(FileOp::create_exclusive).at("*/installed.tmp-*").with(ENOSPC),
        Fault::on(FileOp::rename_exchange).at("*/plugins/GRANVEK.vst3").renamed_to("*.backup-*").with(EIO)},
       [&](const std::string& d, const std::string& b) {
         // The exchange fails with EIO, so the new bundle stays at the destination and the old one
         // under its backup name. EINVAL would lead to the two-rename way back instead, as the
         // test of throwing steps shows.
         return "could not save installed plugin versions: No space left on device (os error 28). Recovery "
                "needs "
                "attention: Could not remove new bundle " +
                d + ": " + eio_text + ". Previous copy: " + b;
       },
       true},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one fixture, and an earlier one may have left a backup or the new bundle
    // behind, so each rebuilds the folder and the record.
    fs::remove_all(plugins);
    fs::create_directories(plugins);
    with_old_bundle();
    ASSERT_TRUE(save_installed_versions(app, old_records).ok());

    // Created after the setup, which itself copies nothing through the faults but does save the
    // record; a fault on the record's temp file would otherwise stop that save.
    FaultInjector faults;
    for (const Fault& fault : c.faults) faults.inject(fault);
    const auto result = install();
    ASSERT_FALSE(result.ok());

    // The backup name contains an id drawn during the run, so it is taken from the recorded move
    // aside. If no such move happened the placeholder stays, and a sentence that should name a
    // backup fails to match.
    std::string backup = (plugins / ".GRANVEK.vst3.backup-<none>").string();
    for (const auto& call : faults.calls()) {
      if (call.op == FileOp::rename_noreplace && call.path == destination.string() &&
          call.to.find(".backup-") != std::string::npos) {
        backup = call.to;
      }
    }
    EXPECT_EQ(result.error(), c.sentence(destination.string(), backup));
    EXPECT_EQ(replacing_renames_in(faults, plugins), 0u);  // never a rename that may replace

    // The faults have to go before the record and bundles are read back, or they could fail the
    // checks themselves.
    faults.clear_faults();
    if (c.old_left_as_backup) {
      EXPECT_EQ(marker_at(backup), "old");
      EXPECT_EQ(test::read_file(granvek_executable_in(backup)), "MZ old executable");
    } else {
      EXPECT_EQ(marker_at(destination), "old");
      EXPECT_EQ(test::read_file(executable_of(destination)), "MZ old executable");
    }
    for (const std::string& name : names_in(plugins)) {
      // Holds for every case: even when the old copy has to stay as a backup, no stage may be
      // left.
      EXPECT_EQ(name.find(".stage-"), std::string::npos) << name;
      if (!c.old_left_as_backup) {
        EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
      }
    }
    EXPECT_EQ(load_installed_versions(app), old_records);
  }
}

TEST_F(Placing, AStagedExecutableThatDiffersIsRolledBack) {
  with_old_bundle();
  FaultInjector faults;
  // Truncate the staged executable just before it is moved into place, as a failing disk might.
  faults.inject(Fault::on(FileOp::rename_noreplace).at("*.stage-*").running([this] {
    for (const auto& entry : fs::directory_iterator(plugins)) {
      if (entry.path().filename().string().find(".stage-") == std::string::npos) continue;
      // Cuts the 17 bytes of "MZ new executable" to "MZ ". Three bytes are left on purpose: an
      // empty file would end in the separate sentence for an empty executable, not in the
      // comparison with the source.
      fs::resize_file(granvek_executable_in(entry.path()), 3);
    }
  }));
  const auto result = install();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Installed binary verification failed at " + destination.string() +
                                ". Previous installation preserved.");
  EXPECT_EQ(marker_at(destination), "old");
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  EXPECT_EQ(load_installed_versions(app), old_records);
}

TEST_F(Placing, AnEmptyExtractedExecutableIsRolledBack) {
  with_old_bundle();
  // The source itself is emptied, so the staged copy matches it and a comparison alone would pass.
  // The emptiness check has to catch this.
  fs::resize_file(executable_of(source), 0);
  const auto result = install();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Installed executable is empty. Previous installation preserved.");
  EXPECT_EQ(marker_at(destination), "old");
  EXPECT_EQ(load_installed_versions(app), old_records);
}

TEST_F(Placing, AnUnreadableRecordFileRollsThePlacementBack) {
  with_old_bundle();
  const fs::path file = *installed_versions_path(app);
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("{\"GRANVEK\": ", out);
    std::fclose(out);
  }
  // Taken from the loader after the file is broken, so that the test follows its wording. The
  // suffix expected below shows that the failure came inside the transaction and was rolled back.
  const std::string refusal = load_installed_versions_for_change(app).error();
  const auto result = install();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refusal + ". Previous installation preserved.");
  EXPECT_EQ(marker_at(destination), "old");
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
  // The unreadable file is kept byte for byte; saving over it would lose whatever could still be
  // recovered from it.
  EXPECT_EQ(test::read_file(file), "{\"GRANVEK\": ");
}

// The old copy is deleted under a stage name, never under its backup name: what a failed deletion
// leaves can never be taken for a whole backup and put back.
TEST_F(Placing, AFailedBackupDeletionIsAWarning) {
  with_old_bundle();
  FaultInjector faults;
  // By the time of this deletion the new bundle's stage has become the destination, so a marker
  // under a stage name belongs to the old copy.
  faults.inject(Fault::on(FileOp::remove).at("*.stage-*/Contents/Resources/marker.txt").with(EIO));
  const auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  // The commit is already through, so the failed clean-up is reported as a warning in a successful
  // result.
  ASSERT_EQ(result->size(), 1u);
  std::string retained;
  for (const std::string& name : names_in(plugins)) {
    EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
    if (name.find(".stage-") != std::string::npos) retained = (plugins / name).string();
  }
  ASSERT_FALSE(retained.empty());
  EXPECT_EQ(result->front(), "Old backup retained at " + retained + ": " + eio_text);
  EXPECT_EQ(marker_at(destination), "new");
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.1"}}));
}

TEST_F(Placing, AMigrationRollsTheFirstPlacementBackWhenTheSecondFails) {
  const fs::path legacy = temp / "legacy" / "GRANVEK.vst3";
  make_bundle(legacy, "MZ old executable", "legacy");
  FaultInjector faults;
  // Hits the move aside of the second placement, after the first has already put its bundle in
  // place.
  faults.inject(Fault::on(FileOp::rename_noreplace).at(legacy.string()).with(EBUSY));
  // A placement without a source puts nothing in place: what is at its destination is moved aside
  // and, after the commit, deleted.
  const std::vector<Placement> placements{Placement{source, destination}, Placement{std::nullopt, legacy}};
  RecordChange change;
  change.set = {{"GRANVEK", "1.0.0"}};
  const auto result = activate_bundle(placements, CommitWork{placements, app, change});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Close your DAW and retry. Could not move " + legacy.string() +
                                ": Device or resource busy (os error 16). Previous installation preserved.");
  // There was no bundle here before, so rolling back the first placement means taking the new one
  // away again.
  EXPECT_TRUE(names_in(plugins).empty());
  EXPECT_EQ(marker_at(legacy), "legacy");
  EXPECT_EQ(load_installed_versions(app), old_records);

  // The same placements go through once the fault is gone, which shows that the roll-back left the
  // source and both folders fit for another try.
  faults.clear_faults();
  ASSERT_TRUE(activate_bundle(placements, CommitWork{placements, app, change}).ok());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(marker_at(destination), "new");
}

TEST_F(Placing, TheCommitStepIsAParameter) {
  with_old_bundle();
  // Counts the calls to show that a refused commit is not tried again.
  int commits = 0;
  auto result = run_placement_transaction({Placement{source, destination}}, [&]() -> Result<void> {
    ++commits;
    // At commit time the new bundle is in place and the old one is aside.
    EXPECT_EQ(marker_at(destination), "new");
    return fail("Install record was not committed; previous installation restored");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      "Install record was not committed; previous installation restored. Previous installation preserved.");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(marker_at(destination), "old");

  // A stage check refuses before anything moves.
  result = run_placement_transaction(
      {Placement{source, destination}}, [] { return ok(); },
      [](const Placement&, const os::File& folder, const std::string& stage) -> Result<void> {
        // The stage comes as a name relative to the open folder, so the two are joined here. The
        // copy is already complete when the check runs.
        EXPECT_TRUE(fs::exists(folder.path() / stage / "Contents/Resources/marker.txt"));
        return fail("Staged system bundle failed integrity verification");
      });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Staged system bundle failed integrity verification. Previous installation preserved.");
  // The refused stage has been deleted as well, and the old bundle has not left its place.
  EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
}

// Whatever a step throws, the transaction ends as it ends after a failure: the old bundle complete in
// place (or the new one, once the commit is through), a sentence, and nothing thrown past it. A throw in
// the roll-back's swap is tried once more; a file system that cannot exchange two entries is rolled back
// with the two renames.
TEST_F(Placing, AThrowAtAnyStepEndsWithASentenceAndOneCompleteBundle) {
  const auto throwing = [](Fault fault, const char* what) {
    // The lambda keeps the bare pointer, so callers must pass text that outlives the fault, as the
    // string literals below do.
    return fault.running([what] { throw std::runtime_error(what); });
  };
  struct Case {
    const char* label;
    std::vector<Fault> faults;
    std::function<Result<void>()> commit;
    std::string sentence;    // the failure, or the one warning when the change stands
    bool committed = false;  // the new bundle stands
  };
  const auto throws = [](const char* what) {
    return [what]() -> Result<void> { throw std::runtime_error(what); };
  };
  // The exchange belongs to the roll-back, so the cases about it need a commit that refuses. The
  // throwing one fires on the first call alone, which lets the second attempt succeed.
  const auto refuses = []() -> Result<void> { return fail("refused"); };
  const std::vector<Case> cases{
      {"the commit step", {}, throws("record on fire"), "record on fire. Previous installation preserved."},
      {"activating the stage",
       {throwing(Fault::on(FileOp::rename_noreplace).at("*.stage-*"), "stage on fire")},
       [] { return ok(); },
       "stage on fire. Previous installation preserved."},
      {"the roll-back's exchange, once",
       {throwing(Fault::on(FileOp::rename_exchange).on_call(1), "exchange on fire")},
       refuses,
       "refused. Previous installation preserved."},
      {"no exchange on this file system",
       {Fault::on(FileOp::rename_exchange).with(EINVAL)},
       refuses,
       "refused. Previous installation preserved."},
      {"deleting the backup",
       {throwing(Fault::on(FileOp::remove).at("*.stage-*/Contents/Resources/marker.txt"), "backup on fire")},
       [] { return ok(); },
       "Old backup retained at <retained>: backup on fire",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(plugins);
    fs::create_directories(plugins);
    with_old_bundle();
    FaultInjector faults;
    for (const Fault& fault : c.faults) faults.inject(fault);
    // Calls the transaction directly with its own commit, so the record file plays no part in
    // these cases.
    const auto result = run_placement_transaction({Placement{source, destination}}, c.commit);
    faults.clear_faults();
    // What stays beside the bundle: nothing, or, once committed, the old copy under a stage name.
    std::string retained = "<none>";
    for (const std::string& name : names_in(plugins)) {
      EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
      if (name.find(".stage-") == std::string::npos) continue;
      EXPECT_TRUE(c.committed) << name;
      retained = (plugins / name).string();
    }
    if (c.committed) {
      ASSERT_TRUE(result.ok()) << result.error();
      std::string expected = c.sentence;
      // 10 is the length of "<retained>". A committed case must have that marker in its sentence:
      // without it find() gives npos and replace() throws.
      expected.replace(expected.find("<retained>"), 10, retained);
      EXPECT_EQ(*result, Warnings{expected});
      EXPECT_EQ(marker_at(destination), "new");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.sentence);
      EXPECT_EQ(marker_at(destination), "old");
      EXPECT_EQ(names_in(plugins), std::vector<std::string>{"GRANVEK.vst3"});
    }
  }
}

// --- remove_tree_within ---------------------------------------------------------------------

// The deletion stays inside its root and never goes through a link, also over a wide and deep tree
// with links to a folder outside at two depths.
TEST(RemoveTreeWithin, DeletesOnlyInsideItsRootAndNeverThroughALink) {
  {
    const auto remove = &remove_tree_within;
    TempDir temp;
    temp.write("keep/precious.txt", "keep");
    temp.write("root/tree/a/b.txt", "b");
    fs::create_symlink(temp / "keep", temp / "root/tree/link");
    // The root itself is refused; a tree has to lie strictly below it.
    EXPECT_EQ(remove(temp / "root", temp / "root"), std::errc::invalid_argument);
    // This path begins with the root's text but leads out of it, so a prefix comparison alone
    // would let it through.
    EXPECT_EQ(remove(temp / "root/../keep", temp / "root"), std::errc::invalid_argument);
    EXPECT_EQ(remove(temp / "keep", temp / "root"), std::errc::invalid_argument);
    EXPECT_EQ(remove("tree", temp / "root"), std::errc::invalid_argument);
    EXPECT_TRUE(fs::exists(temp / "root/tree/a/b.txt"));

    // The function returns an error code, so a false value means success.
    EXPECT_FALSE(remove(temp / "root/tree", temp / "root"));
    EXPECT_FALSE(fs::exists(temp / "root/tree"));
    EXPECT_EQ(test::read_file(temp / "keep/precious.txt"), "keep");
    EXPECT_FALSE(remove(temp / "root/tree", temp / "root"));  // nothing there: success

    const fs::path bundle = temp / "root/wide/B.vst3";
    // Makes 40 folders of 5 files, 200 in all, so that the links below sit among many ordinary
    // entries.
    for (int folder = 0; folder < 40; ++folder) {
      for (int preset = 0; preset < 5; ++preset)
        temp.write(bundle / "Contents/Presets" / std::to_string(folder) / ("p" + std::to_string(preset)),
                   "x");
    }
    temp.write(bundle / "Contents/x86_64-win/B.vst3", "MZ");
    // Folder 7 exists from the loop above. Following either link would delete the file in keep,
    // which the last check reads.
    fs::create_directory_symlink(temp / "keep", bundle / "Contents/Presets/7/link");
    fs::create_directory_symlink(temp / "keep", bundle / "keep");
    EXPECT_FALSE(remove(temp / "root/wide", temp / "root"));
    EXPECT_FALSE(fs::exists(temp / "root/wide"));
    EXPECT_EQ(test::read_file(temp / "keep/precious.txt"), "keep");
  }
}

// A throw in the middle of the download folder's deletion (a tree wide enough for the threads the
// deletion once had) reaches its caller, which decides what to do with it; it never ends the process.
TEST(RemoveTreeWithin, AThrowDuringTheDownloadFoldersDeletionReachesItsCaller) {
  TempDir temp;
  for (int folder = 0; folder < 20; ++folder) temp.write("root/job/" + std::to_string(folder) + "/f", "x");
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::remove).at("*/job/7/f").running([] { throw std::runtime_error("stop"); }));
  EXPECT_THROW((void)remove_tree_within(temp / "root/job", temp / "root"), std::runtime_error);
  // The throw came in place of this file's removal, so the file is still there.
  EXPECT_TRUE(fs::exists(temp / "root/job/7/f"));
}

// --- run_remove_job -------------------------------------------------------------------------

class Removing : public Placing {
 protected:
  // Each progress call is kept as its phase and percentage, for example "Removing 40", in the
  // order it came.
  std::vector<std::string> phases;
  // Read by the callback when the job asks, so a test may set it before or after it calls
  // context().
  bool system = false;
  // The callbacks capture this fixture, so the context must not outlive it. The destination
  // callback ignores the name it is given, and protected_removal is left unset for a test to fill
  // in.
  RemovalContext context() {
    RemovalContext c;
    c.app = app;
    c.destination = [this](std::string_view) -> Result<fs::path> { return destination; };
    c.is_system_location = [this](const fs::path&) { return system; };
    c.progress = [this](std::string_view, std::string_view phase, std::uint8_t pct) {
      phases.push_back(std::string(phase) + " " + std::to_string(pct));
    };
    c.protected_unavailable_sentence = "The protected route is not available yet.";
    return c;
  }
  void SetUp() override {
    // The base setup has to come first: it makes the folders and saves a record, which the next
    // call replaces with one that also has a beta key for GRANVEK.
    Placing::SetUp();
    ASSERT_TRUE(
        save_installed_versions(app, {{"GRANVEK", "0.9"}, {"@beta-sha256:GRANVEK", "ab"}, {"KRNQ", "1"}})
            .ok());
  }
};

TEST_F(Removing, RemovesTheBundleAndBothRecordKeys) {
  with_old_bundle();
  const auto result = run_remove_job(context(), "GRANVEK");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, removed_sentence);
  EXPECT_TRUE(names_in(plugins).empty());
  // Both GRANVEK keys go together, while the entry of another plugin stays.
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "1"}}));
  EXPECT_EQ(phases, std::vector<std::string>{"Removing 40"});
}

// A removal's backup has no bundle beside it once committed: it is deleted under its stage name, so that
// a backup name never holds a half-deleted tree that a later start would put back as the bundle.
TEST_F(Removing, TheCommittedBackupIsDeletedUnderItsStageName) {
  with_old_bundle();
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::remove).at("*.stage-*/Contents/Resources/marker.txt").with(EIO));
  const auto result = run_remove_job(context(), "GRANVEK");
  faults.clear_faults();
  ASSERT_TRUE(result.ok()) << result.error();
  const std::vector<std::string> left = names_in(plugins);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".GRANVEK.vst3.stage-")) << left.front();
  // A warning takes the place of the usual removed sentence in the job's text, and the removal
  // still counts as done.
  EXPECT_EQ(*result, "Old backup retained at " + (plugins / left.front()).string() + ": " + eio_text);
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "1"}}));
}

TEST_F(Removing, AnAbsentBundleStillClearsTheRecord) {
  // No bundle was made, as when a user has deleted it by hand. That must not be an error, or the
  // stale record could not be cleared.
  const auto result = run_remove_job(context(), "GRANVEK");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, removed_sentence);
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "1"}}));
}

TEST_F(Removing, RefusesABadSlugBeforeAnything) {
  // An empty name, lower case, a space, a step to the parent folder and a trailing separator. The
  // check has to come before any path is built from the name.
  for (const char* slug : {"", "granvek", "GRAN VEK", "../X", "GRANVEK/"}) {
    const auto result = run_remove_job(context(), slug);
    ASSERT_FALSE(result.ok()) << slug;
    EXPECT_EQ(result.error(), invalid_plugin_identifier_lower_sentence);
  }
  // Not even the first progress step was reported.
  EXPECT_TRUE(phases.empty());
}

TEST_F(Removing, AFailedMoveKeepsTheBundleAndTheRecord) {
  with_old_bundle();
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::rename_noreplace).at(destination.string()).with(EBUSY));
  const auto result = run_remove_job(context(), "GRANVEK");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Close your DAW and retry. Could not move " + destination.string() +
                                ": Device or resource busy (os error 16). Previous installation preserved.");
  EXPECT_EQ(marker_at(destination), "old");
  // The record must go on listing a bundle that is still in place.
  EXPECT_EQ(load_installed_versions(app).count("GRANVEK"), 1u);
}

TEST_F(Removing, AnUnreadableRecordFileStopsTheRemovalBeforeAnythingMoves) {
  with_old_bundle();
  const fs::path file = *installed_versions_path(app);
  FaultInjector faults;
  faults.inject(Fault::on(FileOp::read_file).at(file.string()).with(EIO));
  // Read while the fault is active, so it is the very error the job will meet.
  const std::string refusal = load_installed_versions_for_change(app).error();
  const auto result = run_remove_job(context(), "GRANVEK");
  ASSERT_FALSE(result.ok());
  // No "preserved" suffix here, unlike an install with an unreadable record: the removal reads the
  // record before its transaction starts.
  EXPECT_EQ(result.error(), refusal);
  EXPECT_EQ(marker_at(destination), "old");
}

TEST_F(Removing, TheProtectedRoadWritesTheEarlierRecordBackOnFailure) {
  with_old_bundle();
  system = true;
  auto c = context();
  // Saves the change as a real commit would and then reports failure, so the record on disk is
  // already changed when the job gets the error back.
  c.protected_removal = [this](std::string_view, const fs::path&,
                               const CommitWork& work) -> Result<Warnings> {
    // The helper's commit request arrived and the Hub saved, then the helper failed.
    EXPECT_TRUE(
        save_installed_versions(app, apply_record_change(load_installed_versions(app), work.records)).ok());
    return fail("Windows approval was cancelled. Your installed copy was not changed.");
  };
  auto result = run_remove_job(c, "GRANVEK");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Windows approval was cancelled. Your installed copy was not changed.");
  // The job has to put back the record it read before the call, both GRANVEK keys included.
  EXPECT_EQ(load_installed_versions(app),
            (TextMap{{"GRANVEK", "0.9"}, {"@beta-sha256:GRANVEK", "ab"}, {"KRNQ", "1"}}));
  // Checked before the next run, because phases keeps growing across calls in one test.
  EXPECT_EQ(phases, (std::vector<std::string>{"Removing 40", "Preparing protected Windows install 85"}));

  // Without a protected road the removal fails with the given sentence and changes nothing.
  result = run_remove_job(context(), "GRANVEK");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The protected route is not available yet.");
  EXPECT_EQ(marker_at(destination), "old");

  // This road succeeds with a warning, and the job is expected to return the warning's text as its
  // own.
  c.protected_removal = [](std::string_view, const fs::path&, const CommitWork&) -> Result<Warnings> {
    return Warnings{"Old backup retained at x: y"};
  };
  result = run_remove_job(c, "GRANVEK");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "Old backup retained at x: y");
}

}  // namespace
}  // namespace hub::engine
