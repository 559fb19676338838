/*
 * Runs the checks that guard an installed bundle against real files in temporary folders. The
 * tests go from deriving the path of the executable inside a bundle, to comparing the installed
 * executable with the extracted one, to the commit work that saves version records after that
 * comparison passes, and end with the recursive folder copy. Failures are mostly compared as whole
 * sentences or exact error codes, so they also fix which failure wins when several are possible.
 * Errors that a real disk rarely gives come from a FaultInjector, which makes a chosen file
 * operation fail, stop short or report the end.
 */
#include "engine/bundle_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/store.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_ops.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

// Writes "<name>.vst3" under `folder` with its executable and a resource; returns the bundle path.
fs::path make_bundle(const TempDir& temp, const fs::path& folder, const std::string& name,
                     const std::string& executable) {
  // The bundle is a folder whose name comes back as that of the executable inside it, so both are
  // built from the same `name`. The paths go through fs::relative because TempDir::write is given
  // paths relative to the temporary folder.
  const fs::path bundle = folder / (name + ".vst3");
  temp.write(fs::relative(bundle / "Contents/x86_64-win" / (name + ".vst3"), temp.path()), executable);
  temp.write(fs::relative(bundle / "Contents/Resources/preset.vstpreset", temp.path()), "preset");
  return bundle;
}

// --- bundle_executable_path -----------------------------------------------------------------

TEST(BundleExecutablePath, JoinsTheContentsFolderAndTheStem) {
  EXPECT_EQ(*bundle_executable_path("/p/GRANVEK.vst3"),
            fs::path("/p/GRANVEK.vst3/Contents/x86_64-win/GRANVEK.vst3"));
  // A display name with a space keeps it in the executable's name.
  EXPECT_EQ(*bundle_executable_path("/p/Ostrevan Lab.vst3"),
            fs::path("/p/Ostrevan Lab.vst3/Contents/x86_64-win/Ostrevan Lab.vst3"));
  // Only the last extension is dropped: "a.b.vst3" has the stem "a.b", and the dot inside it stays
  // in the executable's name.
  EXPECT_EQ(*bundle_executable_path("/p/a.b.vst3"), fs::path("/p/a.b.vst3/Contents/x86_64-win/a.b.vst3"));
}

TEST(BundleExecutablePath, RefusesANameWithoutStemOrNotUtf8) {
  // The first three paths have an empty filename, so there is no stem to build from. The other two
  // have a stem that is not UTF-8: 0xFF can't occur in UTF-8 at all, and 0xC0 0xAF is an overlong
  // form of "/", which a strict decoder has to refuse.
  for (const fs::path& bad : {fs::path("/"), fs::path("/p/"), fs::path(""), fs::path("/p/\xFF\xFE.vst3"),
                              fs::path("/p/\xC0\xAF.vst3")}) {
    const auto result = bundle_executable_path(bad);
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error(), invalid_bundle_filename_sentence);
  }
}

// --- executable_sha256 and verify_installed_binary ------------------------------------------

TEST(ExecutableSha256, FailsForAMissingOrEmptyFile) {
  TempDir temp;
  const fs::path missing = temp / "missing.vst3";
  // Not const, since the same variable takes the result for the empty file below.
  auto result = executable_sha256(missing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(executable_unreadable_prefix) + missing.string() +
                                ": No such file or directory (os error 2)");

  // An empty file has a valid SHA-256, so without a check of its own two empty executables would
  // compare as equal.
  const fs::path empty = temp.write("empty", "");
  result = executable_sha256(empty);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), executable_empty_sentence);

  // Larger than one piece, so the digest covers every read.
  const std::string big(65'536 * 2 + 17, 'q');
  // The text is 131,089 bytes long, two runs of 65,536 and a rest of 17. A digest that left out
  // the short last read would differ from the one computed in memory.
  EXPECT_EQ(crypto::to_hex(*executable_sha256(temp.write("big", big))), crypto::sha256_hex(big));
}

TEST(ExecutableSha256, DoesNotHangOnAFifo) {
  TempDir temp;
  const fs::path fifo = temp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, and there is none here.
  // The call therefore has to return an error by itself; a regression shows up as a test that
  // doesn't end.
  const auto result = executable_sha256(fifo);
  EXPECT_FALSE(result.ok());
}

// Members are initialised in the order they are declared, so `temp` has to stay above the paths
// built from it. `source` is written to disk for each test, while `installed_folder` is only a
// path: a test that needs something there creates it.
class VerifyInstalledBinary : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path source = make_bundle(temp, temp / "download", "GRANVEK", "MZ executable bytes");
  fs::path installed_folder = temp / "plugins";
};

TEST_F(VerifyInstalledBinary, PassesForTheSameExecutable) {
  const fs::path destination = make_bundle(temp, installed_folder, "GRANVEK", "MZ executable bytes");
  EXPECT_TRUE(verify_installed_binary({Placement{source, destination}}).ok());
}

TEST_F(VerifyInstalledBinary, FailsWhenOneByteDiffers) {
  // Only the case of the last letter differs and the length is the same, so comparing sizes would
  // not find it.
  const fs::path destination = make_bundle(temp, installed_folder, "GRANVEK", "MZ executable byteS");
  const auto result = verify_installed_binary({Placement{source, destination}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(binary_mismatch_prefix) + destination.string());
}

TEST_F(VerifyInstalledBinary, FailsForAnEmptyExecutableOnEitherSide) {
  // The contents differ as well, yet the expected sentence is the one for an empty executable:
  // emptiness is reported ahead of a mismatch.
  const fs::path empty_installed = make_bundle(temp, installed_folder, "GRANVEK", "");
  auto result = verify_installed_binary({Placement{source, empty_installed}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), executable_empty_sentence);

  const fs::path empty_source = make_bundle(temp, temp / "other", "GRANVEK", "");
  const fs::path good = make_bundle(temp, temp / "good", "GRANVEK", "MZ");
  result = verify_installed_binary({Placement{empty_source, good}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), executable_empty_sentence);
}

TEST_F(VerifyInstalledBinary, FailsWhenTheInstalledExecutableIsMissing) {
  const fs::path destination = installed_folder / "GRANVEK.vst3";
  // The bundle folder exists but has no Contents. Its presence is not enough, and the sentence
  // names the executable's full path and not the bundle's.
  fs::create_directories(destination);
  const auto result = verify_installed_binary({Placement{source, destination}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(executable_unreadable_prefix) +
                                (destination / "Contents/x86_64-win/GRANVEK.vst3").string() +
                                ": No such file or directory (os error 2)");
}

TEST_F(VerifyInstalledBinary, ARemovalPassesOnlyWhenNothingIsLeft) {
  // No source in a Placement means a removal, which passes when nothing is found at the
  // destination. Here even the parent folder doesn't exist.
  const fs::path gone = installed_folder / "GRANVEK.vst3";
  EXPECT_TRUE(verify_installed_binary({Placement{std::nullopt, gone}}).ok());
  // A parent that is a file: nothing can be there.
  const fs::path file = temp.write("a-file", "x");
  EXPECT_TRUE(verify_installed_binary({Placement{std::nullopt, file / "GRANVEK.vst3"}}).ok());

  const fs::path still = make_bundle(temp, installed_folder, "GRANVEK", "MZ");
  auto result = verify_installed_binary({Placement{std::nullopt, still}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(still_exists_prefix) + still.string());
}

TEST_F(VerifyInstalledBinary, ADanglingLinkIsStillThere) {
  fs::create_directories(installed_folder);
  const fs::path link = installed_folder / "GRANVEK.vst3";
  // The link's target doesn't exist, so a check that follows links, as fs::exists does, would
  // report the path as gone. The removal has to look at the link itself.
  fs::create_symlink(temp / "nowhere", link);
  const auto result = verify_installed_binary({Placement{std::nullopt, link}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(still_exists_prefix) + link.string());
}

TEST_F(VerifyInstalledBinary, AMetadataErrorIsNeverTakenForGone) {
  const fs::path destination = installed_folder / "GRANVEK.vst3";
  FaultInjector faults;
  // Only "not found" kinds of errors may count as removed. With EIO it is unknown whether the
  // bundle is still there, so the check fails and passes on the system's sentence, without a path
  // in front.
  faults.inject(Fault::on(os::FileOp::status).at(destination.string()).with(EIO));
  const auto result = verify_installed_binary({Placement{std::nullopt, destination}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
}

TEST_F(VerifyInstalledBinary, StopsAtTheFirstFailure) {
  const fs::path still = make_bundle(temp, installed_folder, "GRANVEK", "MZ");
  const fs::path other = temp / "elsewhere" / "KRNQ.vst3";
  // The first placement passes, since nothing exists at `other`. The second fails because `still`
  // is there. The third would fail too, with the sentence for an unreadable executable, so the
  // sentence received shows that the list is worked through in order and left at the second.
  const auto result = verify_installed_binary(
      {Placement{std::nullopt, other}, Placement{std::nullopt, still}, Placement{source, other}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(still_exists_prefix) + still.string());
}

TEST_F(VerifyInstalledBinary, ALargeExecutableDifferingInItsLastByteFails) {
  // 3 MiB makes the check read far past the start of the file before it meets the difference.
  std::string bytes(3u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  const fs::path large_source = make_bundle(temp, temp / "large", "GRANVEK", bytes);
  const fs::path same = make_bundle(temp, temp / "same", "GRANVEK", bytes);
  EXPECT_TRUE(verify_installed_binary({Placement{large_source, same}}).ok());
  // Flipping the lowest bit changes the last byte for certain and keeps the size, so only a digest
  // that reaches the very end can tell the two files apart.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  const fs::path changed = make_bundle(temp, installed_folder, "GRANVEK", bytes);
  const auto result = verify_installed_binary({Placement{large_source, changed}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(binary_mismatch_prefix) + changed.string());
}

TEST_F(VerifyInstalledBinary, WhenBothSidesFailTheExtractedSidesFailureIsNamed) {
  const fs::path no_executable = temp / "broken" / "GRANVEK.vst3";
  // Contents exists but the folder below it doesn't, so reading the source's executable fails with
  // "No such file or directory".
  fs::create_directories(no_executable / "Contents");
  const std::string source_failure = std::string(executable_unreadable_prefix) +
                                     (no_executable / "Contents/x86_64-win/GRANVEK.vst3").string() +
                                     ": No such file or directory (os error 2)";
  const fs::path empty_installed = make_bundle(temp, installed_folder, "GRANVEK", "");
  // Each destination would fail for a reason of its own: an empty executable, a path without a
  // filename, and a missing bundle. The source's sentence has to win over all three, including the
  // bad name, which could be detected before any file is read.
  for (const fs::path& destination : {empty_installed, fs::path("/"), temp / "absent" / "GRANVEK.vst3"}) {
    SCOPED_TRACE(destination.string());
    const auto result = verify_installed_binary({Placement{no_executable, destination}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), source_failure);
  }
  // With a sound source, the installed side's own failure.
  const auto result = verify_installed_binary({Placement{source, fs::path("/")}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), invalid_bundle_filename_sentence);
}

// The extraction's digest of the executable stands for the extracted file: the source executable is
// removed in each case, so a pass proves that it was not read.
TEST_F(VerifyInstalledBinary, TakesTheExtractionsDigestOfTheExecutableInsteadOfReadingIt) {
  // Digests are keyed by the path relative to the bundle, with forward slashes. The same string is
  // joined to the bundle path to remove the file and to build the expected sentences.
  const std::string executable_key = "Contents/x86_64-win/GRANVEK.vst3";
  const fs::path installed = make_bundle(temp, installed_folder, "GRANVEK", "MZ executable bytes");
  fs::remove(source / executable_key);
  struct Case {
    const char* what;
    std::map<std::string, std::string> digests;
    fs::path destination;
    std::string expected;  // empty: passes
  };
  // In the third case the installed executable has content and the source is gone, so the
  // empty-executable sentence can only come from recognising the digest of zero bytes. In the last
  // case the map has no entry for the executable, so the check falls back to reading the source
  // and fails on the removed file; a digest of some other file must not stand in for it.
  const std::vector<Case> cases = {
      {"the installed executable matches",
       {{executable_key, crypto::sha256_hex("MZ executable bytes")}},
       installed,
       ""},
      {"it differs",
       {{executable_key, crypto::sha256_hex("MZ other bytes")}},
       installed,
       std::string(binary_mismatch_prefix) + installed.string()},
      {"the extracted executable was empty",
       {{executable_key, crypto::sha256_hex("")}},
       installed,
       std::string(executable_empty_sentence)},
      {"the installed one is missing",
       {{executable_key, crypto::sha256_hex("MZ executable bytes")}},
       temp / "absent" / "GRANVEK.vst3",
       std::string(executable_unreadable_prefix) + (temp / "absent/GRANVEK.vst3" / executable_key).string() +
           ": No such file or directory (os error 2)"},
      {"only other files are known: the source is read",
       {{"Contents/Resources/preset.vstpreset", crypto::sha256_hex("preset")}},
       installed,
       std::string(executable_unreadable_prefix) + (source / executable_key).string() +
           ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = verify_installed_binary(
        {Placement{.source = source, .destination = c.destination, .source_digests = c.digests}});
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// --- the commit work ------------------------------------------------------------------------

class CommitWorkTest : public ::testing::Test {
 protected:
  // Declared first because the members below are built from it. The two bundles have equal
  // executables, so verification passes unless a test brings its own destination.
  TempDir temp;
  AppData app{temp / "appdata"};
  fs::path source = make_bundle(temp, temp / "download", "GRANVEK", "MZ new");
  fs::path installed = make_bundle(temp, temp / "plugins", "GRANVEK", "MZ new");

  void SetUp() override {
    // Done in SetUp because ASSERT_ macros return from the function, which a constructor doesn't
    // allow. The KRNQ record belongs to no placement and shows whether a change leaves other
    // entries alone.
    ASSERT_TRUE(save_installed_versions(app, {{"KRNQ", "1.0.1"}, {"GRANVEK", "0.9"}}).ok());
  }
};

TEST_F(CommitWorkTest, SavesTheChangeAfterVerification) {
  RecordChange change;
  // One key is already recorded and one is new: GRANVEK goes from 0.9 to 1.0.0 and the second key
  // is added.
  change.set = {{"GRANVEK", "1.0.0"}, {"@beta-sha256:GRANVEK", "abc"}};
  ASSERT_TRUE(perform_commit_work(CommitWork{{Placement{source, installed}}, app, change}).ok());
  EXPECT_EQ(load_installed_versions(app),
            (TextMap{{"KRNQ", "1.0.1"}, {"GRANVEK", "1.0.0"}, {"@beta-sha256:GRANVEK", "abc"}}));

  RecordChange removal;
  removal.erase = {"GRANVEK", "@beta-sha256:GRANVEK"};
  // With no placements there is nothing to verify, and the change to the records is still saved.
  ASSERT_TRUE(perform_commit_work(CommitWork{{}, app, removal}).ok());
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "1.0.1"}}));
}

TEST_F(CommitWorkTest, SavesNothingWhenVerificationFails) {
  const fs::path differs = make_bundle(temp, temp / "other", "GRANVEK", "MZ old");
  RecordChange change;
  change.set = {{"GRANVEK", "1.0.0"}};
  const auto result = perform_commit_work(CommitWork{{Placement{source, differs}}, app, change});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), std::string(binary_mismatch_prefix) + differs.string());
  // GRANVEK stays at 0.9, which shows that the records are written after the verification and not
  // before it.
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"KRNQ", "1.0.1"}, {"GRANVEK", "0.9"}}));
}

TEST_F(CommitWorkTest, AnUnreadableRecordFileFailsAndStaysAsItWas) {
  const fs::path file = *installed_versions_path(app);
  temp.write(fs::relative(file, temp.path()), "{ not json");
  // The loader's own sentence is taken as the expected one, so the test requires the commit work
  // to pass it on unchanged without fixing its wording here.
  const std::string refusal = load_installed_versions_for_change(app).error();
  RecordChange change;
  change.set = {{"GRANVEK", "1.0.0"}};
  const auto result = perform_commit_work(CommitWork{{Placement{source, installed}}, app, change});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), refusal);
  // Treating the unreadable file as an empty record and saving over it would lose all other
  // entries, so its bytes have to be the same as before.
  EXPECT_EQ(test::read_file(file), "{ not json");
}

// --- copy_dir_recursive ---------------------------------------------------------------------

TEST(CopyDirRecursive, CopiesATreeWithContentsAndExecutableBits) {
  TempDir temp;
  const fs::path from = make_bundle(temp, temp / "src", "Ostrevan Lab", "MZ exe");
  fs::permissions(from / "Contents/x86_64-win/Ostrevan Lab.vst3", fs::perms(0755));
  // An empty folder has no file that would cause it to be created, so it is copied only if folders
  // are handled as entries of their own.
  fs::create_directories(from / "Contents/empty");
  const fs::path to = temp / "deep" / "new" / "copy.vst3";
  // copy_dir_recursive returns a std::error_code, which is false on success, so ASSERT_FALSE here
  // means that the copy worked. The parents "deep" and "new" don't exist yet and have to be
  // created by the copy.
  ASSERT_FALSE(copy_dir_recursive(from, to));
  EXPECT_EQ(test::read_file(to / "Contents/x86_64-win/Ostrevan Lab.vst3"), "MZ exe");
  EXPECT_EQ(test::read_file(to / "Contents/Resources/preset.vstpreset"), "preset");
  EXPECT_TRUE(fs::is_directory(to / "Contents/empty"));
  EXPECT_EQ(fs::status(to / "Contents/x86_64-win/Ostrevan Lab.vst3").permissions() & fs::perms(0777),
            fs::perms(0755));
}

TEST(CopyDirRecursive, AFileLinkGivesItsTargetsContent) {
  TempDir temp;
  const fs::path from = temp / "src";
  temp.write("outside.txt", "target content");
  fs::create_directories(from);
  fs::create_symlink(temp / "outside.txt", from / "link.txt");
  const fs::path to = temp / "dst";
  ASSERT_FALSE(copy_dir_recursive(from, to));
  // fs::is_symlink looks at the entry itself and doesn't follow it, so this proves that a regular
  // file was made and not a second link to outside.txt.
  EXPECT_FALSE(fs::is_symlink(to / "link.txt"));
  EXPECT_EQ(test::read_file(to / "link.txt"), "target content");
}

TEST(CopyDirRecursive, AFolderLinkEndsTheCopyWithoutBeingWalkedInto) {
  TempDir temp;
  temp.write("secret/key.txt", "do not copy");
  const fs::path from = temp / "src";
  temp.write("src/a.txt", "a");
  fs::create_symlink(temp / "secret", from / "linked");
  const fs::path to = temp / "dst";
  const std::error_code error = copy_dir_recursive(from, to);
  ASSERT_TRUE(error);
  EXPECT_EQ(error, std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(to / "linked" / "key.txt"));
  // The order in which a folder's entries are listed is unspecified, so a.txt may or may not have
  // been copied before the link was met, and the test makes no claim about it.
  EXPECT_TRUE(fs::is_directory(to));  // what was made before the failure stays
}

TEST(CopyDirRecursive, ADanglingLinkOrAFifoEndsTheCopy) {
  TempDir temp;
  const fs::path from = temp / "src";
  fs::create_directories(from);
  fs::create_symlink(temp / "nowhere", from / "dangling");
  EXPECT_EQ(copy_dir_recursive(from, temp / "dst1"), std::errc::no_such_file_or_directory);

  // The link has to go, or it could end the second copy before the FIFO is reached. A FIFO without
  // a writer would block a plain open, so it has to be refused by its type.
  fs::remove(from / "dangling");
  ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy_dir_recursive(from, temp / "dst2"), std::errc::invalid_argument);
}

TEST(CopyDirRecursive, NeverWritesOverAnExistingEntry) {
  TempDir temp;
  temp.write("src/a.txt", "new");
  temp.write("dst/a.txt", "old");
  // The copy fails instead of merging or replacing, so a caller has to give it a destination that
  // is free.
  EXPECT_EQ(copy_dir_recursive(temp / "src", temp / "dst"), std::errc::file_exists);
  EXPECT_EQ(test::read_file(temp / "dst/a.txt"), "old");
}

TEST(CopyDirRecursive, ReturnsTheInjectedErrorOfEachStep) {
  struct StepCase {
    os::FileOp op;
    const char* glob;
    bool without_kernel_copy = false;  // the file system cannot copy in the kernel: writes go through memory
  };
  // Most globs name the file being copied. The one for `status` contains X.vst3, which occurs only
  // on the source side because the copy's root is "dst", so it hits the walk over the source.
  // `write_all` is reached only after the in-kernel copy is refused, hence its extra flag.
  for (const StepCase& step : {StepCase{os::FileOp::create_directories, "*/dst/Contents"},
                               StepCase{os::FileOp::create_exclusive, "*/preset.vstpreset"},
                               StepCase{os::FileOp::copy_range, "*/preset.vstpreset"},
                               StepCase{os::FileOp::write_all, "*/preset.vstpreset", true},
                               StepCase{os::FileOp::close, "*/preset.vstpreset"},
                               StepCase{os::FileOp::status, "*/X.vst3/Contents/Resources"}}) {
    TempDir temp;
    const fs::path from = make_bundle(temp, temp / "src", "X", "MZ");
    FaultInjector faults;
    if (step.without_kernel_copy) faults.inject(Fault::on(os::FileOp::copy_range).with(EXDEV));
    // ENOSPC is used even for steps that would hardly give it by themselves, so the code that
    // comes back can be told from a genuine failure of the same step.
    faults.inject(Fault::on(step.op).at(step.glob).with(ENOSPC));
    const std::error_code error = copy_dir_recursive(from, temp / "dst");
    EXPECT_EQ(error, std::errc::no_space_on_device) << os::file_op_name(step.op);
  }
}

// A bundle with one file of a little over 3 MiB whose bytes are not a repeating pattern of the copy's pieces.
struct LargeCopy {
  TempDir temp;
  fs::path from = temp / "src";
  std::string big = [] {
    std::string bytes((3u << 20) + 5, '\0');
    // The byte kept is bits 13 to 20 of the product. Moving `i` by 1 MiB flips the highest of
    // them, so neighbouring 1 MiB pieces differ in every byte, and a piece written twice or at its
    // neighbour's place is noticed. The size of 3 MiB and 5 bytes leaves a short last piece.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }();

  LargeCopy() {
    temp.write("src/Contents/big.bin", big);
    temp.write("src/Contents/small.txt", "small");
    ::chmod((from / "Contents/big.bin").c_str(), 0755);
  }
  // Holds only when the tree is copied to "dst" in the same temporary folder, as the tests below
  // do.
  fs::path copied_big() const { return temp / "dst/Contents/big.bin"; }
};

TEST(CopyDirRecursive, CopiesTheSameBytesInTheKernelOrThroughMemory) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool through_memory;  // writes go through write_all
  };
  // The last two cases switch methods in mid-file. With at most 100,000 bytes a call, an end
  // reported on call 3 comes after no more than 200,000 of 3,145,733 bytes, and EXDEV on call 2
  // after no more than 100,000. The rest has to go through memory from exactly that offset:
  // starting over would duplicate bytes, and believing the reported end would cut the file short.
  const std::vector<Case> cases{
      {"in the kernel", {}, false},
      {"a file system without in-kernel copies (EXDEV)",
       {Fault::on(os::FileOp::copy_range).with(EXDEV)},
       true},
      {"ENOSYS", {Fault::on(os::FileOp::copy_range).with(ENOSYS)}, true},
      {"EOPNOTSUPP", {Fault::on(os::FileOp::copy_range).with(EOPNOTSUPP)}, true},
      {"EINVAL", {Fault::on(os::FileOp::copy_range).with(EINVAL)}, true},
      {"short in-kernel copies", {Fault::on(os::FileOp::copy_range).copying_at_most(4096)}, false},
      {"the end reported before any byte", {Fault::on(os::FileOp::copy_range).reporting_end()}, true},
      {"the end reported part way",
       {Fault::on(os::FileOp::copy_range).at("*/big.bin").on_call(3).reporting_end(),
        Fault::on(os::FileOp::copy_range).copying_at_most(100'000)},
       true},
      {"no in-kernel copy after a part was copied",
       {Fault::on(os::FileOp::copy_range).at("*/big.bin").on_call(2).with(EXDEV),
        Fault::on(os::FileOp::copy_range).copying_at_most(100'000)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the injector exists, so the faults can't touch the writing of the source tree.
    LargeCopy tree;
    FaultInjector faults;
    for (const Fault& fault : c.faults) faults.inject(fault);
    ASSERT_FALSE(copy_dir_recursive(tree.from, tree.temp / "dst"));
    EXPECT_EQ(test::read_file(tree.copied_big()), tree.big);
    EXPECT_EQ(test::read_file(tree.temp / "dst/Contents/small.txt"), "small");
    EXPECT_EQ(fs::status(tree.copied_big()).permissions() & fs::perms::all, fs::perms(0755));
    // The in-kernel copy is tried first in every case, also in those that end up going through
    // memory.
    EXPECT_GT(faults.count(os::FileOp::copy_range), 0u);
    EXPECT_EQ(faults.count(os::FileOp::write_all) > 0, c.through_memory);
  }
}

TEST(CopyDirRecursive, AWriteFailingPartWayEndsTheCopyWithItsErrorAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::errc error;
    std::uintmax_t written;  // bytes of big.bin in place after the failure
  };
  // The sizes follow from the calls that succeed before the failure. In the first case one
  // in-kernel copy of 65,536 bytes is done and the second fails. In the second case the very first
  // call fails, leaving an empty file. In the third, EXDEV sends the copy through memory, where
  // one write of 1 MiB, or 1,048,576 bytes, succeeds before the next one fails.
  const std::vector<Case> cases{
      {"the second in-kernel copy",
       {Fault::on(os::FileOp::copy_range).at("*/big.bin").on_call(2).with(ENOSPC),
        Fault::on(os::FileOp::copy_range).copying_at_most(65'536)},
       std::errc::no_space_on_device,
       65'536},
      {"an I/O error is never taken for a missing in-kernel copy",
       {Fault::on(os::FileOp::copy_range).at("*/big.bin").with(EIO)},
       std::errc::io_error,
       0},
      {"the second write through memory",
       {Fault::on(os::FileOp::copy_range).with(EXDEV),
        Fault::on(os::FileOp::write_all).at("*/big.bin").on_call(2).with(ENOSPC)},
       std::errc::no_space_on_device,
       1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeCopy tree;
    FaultInjector faults;
    for (const Fault& fault : c.faults) faults.inject(fault);
    EXPECT_EQ(copy_dir_recursive(tree.from, tree.temp / "dst"), c.error);
    // This overload of fs::file_size throws when the file is missing, so even the case with 0
    // bytes requires the created file to remain. Cleaning up a partial copy is left to the caller.
    EXPECT_EQ(fs::file_size(tree.copied_big()), c.written);
    // Falling back to memory is right when the kernel can't do the copy, not when the disk reports
    // an error. After EIO no write through memory may even be tried.
    if (c.error == std::errc::io_error) {
      EXPECT_EQ(faults.count(os::FileOp::write_all), 0u);
    }
  }
}

}  // namespace
}  // namespace hub::engine
