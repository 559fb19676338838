// The helper's staging copy, in process with the fault injector: the files are written on several
// threads, and a failure part way must answer exactly as a copy in walk order would, stop the rest of the
// copy, and leave nothing of the staged bundle behind.
#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;

constexpr std::size_t preset_count = 120;

// A bundle with two 5 MiB files (large ones: handed to the copiers first and hashed on a thread of their
// own, each in several pieces) and many small presets, in walk order: Contents/Blobs/bank.bin,
// Contents/Presets/p000 ... p119, then Contents/x86_64-win/B.vst3.
fs::path write_source(const test::TempDir& dir) {
  const fs::path bundle = dir / "src" / "B.vst3";
  std::string large(5u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  dir.write("src/B.vst3/Contents/x86_64-win/B.vst3", large);
  dir.write("src/B.vst3/Contents/Blobs/bank.bin", large.substr(1));
  for (std::size_t i = 0; i < preset_count; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%03zu", i);
    dir.write(fs::path("src/B.vst3/Contents/Presets") / name, "preset " + std::to_string(i));
  }
  return bundle;
}

std::size_t created_files(const FaultInjector& faults) {
  std::size_t created = 0;
  for (const test::FileCall& call : faults.calls())
    created += call.op == os::FileOp::create_exclusive ? 1 : 0;
  return created;
}

TEST(HashingCopy, WritesEveryFileAndRecordsWhatItWrote) {
  const test::TempDir dir;
  const fs::path source = write_source(dir);
  HashingCopy copy;
  const fs::path staged = dir / "out" / "stage";
  ASSERT_FALSE(copy(source, staged));
  const auto expected = bundle_manifest(source);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_EQ(expected->size(), preset_count + 2);
  EXPECT_EQ(copy.written(staged), *expected);
  EXPECT_EQ(bundle_manifest(staged).value(), *expected);
  EXPECT_EQ(test::read_file(staged / "Contents/Presets/p007"), "preset 7");
}

// Each case fails some calls; the answer is the failure of the earliest file in walk order, every time.
TEST(HashingCopy, AFailurePartWayAnswersAsTheWalkOrderWouldAndStopsTheRest) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    int expected;
  };
  const std::vector<Case> cases{
      // The last file's second piece fails, after the presets were copied on the other threads.
      {"executable write",
       {Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").on_call(2).with(EIO)},
       EIO},
      // Two failures: the first file's third piece and a later preset, which a thread usually meets first;
      // the earlier file in the walk still answers.
      {"two failures",
       {Fault::on(os::FileOp::write_all).at("*/Blobs/bank.bin").on_call(3).with(EIO),
        Fault::on(os::FileOp::create_exclusive).at("*/Presets/p003").with(EACCES)},
       EIO},
      {"early preset", {Fault::on(os::FileOp::write_all).at("*/Presets/p002").with(EIO)}, EIO},
      // The executable is copied before the presets, and fails first; a preset earlier in the walk that
      // fails later still answers.
      {"large file first",
       {Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").with(ENOSPC),
        Fault::on(os::FileOp::create_exclusive).at("*/Presets/p100").with(EACCES)},
       EACCES},
      {"close", {Fault::on(os::FileOp::close).at("*/Presets/p010").with(EDQUOT)}, EDQUOT},
  };
  const test::TempDir dir;
  const fs::path source = write_source(dir);
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      FaultInjector faults;
      for (const Fault& fault : c.faults) faults.inject(fault);
      HashingCopy copy;
      const fs::path staged = dir / "out" / (c.name + std::to_string(round));
      const std::error_code error = copy(source, staged);
      EXPECT_EQ(error.value(), c.expected) << error.message();
      EXPECT_EQ(copy.written(staged), std::nullopt);
      // A preset failure stops the walk within a few files of it: far from all of them were started.
      if (c.name != "executable write" && c.name != "large file first") {
        EXPECT_LT(created_files(faults), preset_count / 2);
      }
    }
  }
}

TEST(HashingCopy, AFailedStagingCopyLeavesNothingAndKeepsItsSentence) {
  const test::TempDir dir;
  const fs::path source = write_source(dir);
  const auto files = bundle_manifest(source);
  ASSERT_TRUE(files.ok()) << files.error();
  const fs::path folder = dir / "system" / "Ostrevan";
  fs::create_directories(folder);
  const fs::path target = folder / "B.vst3";
  {
    FaultInjector faults;
    faults.inject(Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").on_call(2).with(EIO));
    HashingCopy copy;
    auto staged = prestage_source(source, target, *files, copy);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), "could not prepare " + target.string() + ": Input/output error (os error 5)");
    EXPECT_TRUE(fs::is_empty(folder));
  }
  {
    // A link in the source: the plan no longer describes it.
    fs::create_symlink("p001", source / "Contents/Presets/link");
    HashingCopy copy;
    auto staged = prestage_source(source, target, *files, copy);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), source_changed_sentence);
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove(source / "Contents/Presets/link");
  }
  HashingCopy copy;
  auto staged = prestage_source(source, target, *files, copy);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->parent_path(), folder);
  EXPECT_EQ(copy.written(*staged), *files);
}

}  // namespace
}  // namespace hub::elevated
