// The helper's staging copy, in process with the fault injector: the source is walked once and judged
// before anything is written, the files are written on several threads, a failure part way answers
// exactly as a copy in walk order would and stops the rest, a source that changes under the copy is
// refused with the plan's sentence, the staged modes are the helper's own, and nothing of a failed copy
// is left behind, however it ends; without threads the calling thread copies alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"
#include "support/thread_refusal.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;

constexpr std::size_t preset_count = 120;

// A bundle with two 5 MiB files (large ones: copied first and hashed on a thread of their own, each in
// several pieces) and many small presets, in walk order: Contents/Blobs/bank.bin,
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

// prestage_source beside `target`, its folder opened by path: the staged copy's path.
Result<fs::path> stage_beside(const fs::path& source, const fs::path& target, const Manifest& files,
                              const ManifestLimits& limits = {}) {
  auto folder = os::open_folder(target.parent_path());
  if (!folder.ok()) return fail(folder.error.message());
  auto staged = prestage_source(source, folder.value, target.filename().string(), files, limits);
  if (!staged) return staged.failure();
  return target.parent_path() / *staged;
}

std::size_t created_files(const FaultInjector& faults) {
  std::size_t created = 0;
  for (const test::FileCall& call : faults.calls())
    created += call.op == os::FileOp::create_exclusive ? 1 : 0;
  return created;
}

// The source, its plan manifest and the folder the staged copies go to.
struct Staging {
  test::TempDir dir;
  fs::path source = write_source(dir);
  Manifest files = bundle_manifest(source).value();
  fs::path folder = dir / "system" / "Ostrevan";
  fs::path target = folder / "B.vst3";

  Staging() { fs::create_directories(folder); }
  std::string prepare_failure(const std::string& text) const {
    return "could not prepare " + target.string() + ": " + text + ". Previous installation preserved.";
  }
};

TEST(StagingCopy, WritesEveryFileOfThePlan) {
  const Staging s;
  ASSERT_EQ(s.files.size(), preset_count + 2);
  auto staged = stage_beside(s.source, s.target, s.files);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->parent_path(), s.folder);
  EXPECT_TRUE(staged->filename().string().starts_with(".B.vst3.stage-")) << *staged;
  EXPECT_EQ(bundle_manifest(*staged).value(), s.files);
  EXPECT_EQ(test::read_file(*staged / "Contents/Presets/p007"), "preset 7");
}

// When the system starts no copier, nor the hashing thread of a large file, this thread copies and
// hashes every file itself.
TEST(StagingCopy, WithoutThreadsTheCallingThreadWritesEveryFile) {
  const Staging s;
  const int refused_before = test::refused_threads();
  Result<fs::path> staged = fail("not staged");
  {
    const test::RefuseNewThreads refusing;
    staged = stage_beside(s.source, s.target, s.files);
  }
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_GT(test::refused_threads(), refused_before);
  EXPECT_EQ(bundle_manifest(*staged).value(), s.files);
}

// Each case fails some calls; the answer is the failure of the earliest file in walk order, every time,
// and nothing of the staged copy is left.
TEST(StagingCopy, AFailurePartWayAnswersAsTheWalkOrderWouldAndStopsTheRest) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string text;
  };
  const auto throwing = [](const char* what) {
    return Fault::on(os::FileOp::write_all).at("*/Presets/p004").running([what] {
      throw std::runtime_error(what);
    });
  };
  const std::vector<Case> cases{
      // The last file's second piece fails, after the presets were copied on the other threads.
      {"executable write",
       {Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").on_call(2).with(EIO)},
       "Input/output error (os error 5)"},
      // Two failures: the first file's third piece and a later preset, which a thread usually meets first;
      // the earlier file in the walk still answers.
      {"two failures",
       {Fault::on(os::FileOp::write_all).at("*/Blobs/bank.bin").on_call(3).with(EIO),
        Fault::on(os::FileOp::create_exclusive).at("*/Presets/p003").with(EACCES)},
       "Input/output error (os error 5)"},
      {"early preset",
       {Fault::on(os::FileOp::write_all).at("*/Presets/p002").with(EIO)},
       "Input/output error (os error 5)"},
      // The executable is copied before the presets, and fails first; a preset earlier in the walk that
      // fails later still answers.
      {"large file first",
       {Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").with(ENOSPC),
        Fault::on(os::FileOp::create_exclusive).at("*/Presets/p100").with(EACCES)},
       "Permission denied (os error 13)"},
      {"close",
       {Fault::on(os::FileOp::close).at("*/Presets/p010").with(EDQUOT)},
       "Disk quota exceeded (os error 122)"},
      // A write that really fails with ECANCELED is that failure, not a copy stopped by an earlier one.
      {"cancelled write",
       {Fault::on(os::FileOp::write_all).at("*/x86_64-win/B.vst3").on_call(2).with(ECANCELED)},
       "Operation canceled (os error 125)"},
      // What a copier thread throws is its file's failure, with the exception's text.
      {"throw on a copier", {throwing("disk on fire")}, "disk on fire"},
      {"throw before an earlier failure",
       {throwing("late"), Fault::on(os::FileOp::create_exclusive).at("*/Presets/p001").with(EACCES)},
       "Permission denied (os error 13)"},
  };
  const Staging s;
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      FaultInjector faults;
      for (const Fault& fault : c.faults) faults.inject(fault);
      auto staged = stage_beside(s.source, s.target, s.files);
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error(), s.prepare_failure(c.text));
      EXPECT_TRUE(fs::is_empty(s.folder));
      // A preset failure stops the copy within a few files of it: far from all of them were started.
      if (c.name.find("preset") != std::string::npos) {
        EXPECT_LT(created_files(faults), preset_count / 2);
      }
    }
  }
}

// An exception on the calling thread, while the staged folders are made, leaves the copy too; nothing
// of it stays in the protected folder.
TEST(StagingCopy, AThrowOnTheCallingThreadLeavesNothingBehind) {
  const Staging s;
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::create_directory).at("*/Contents/Presets").running([] {
    throw std::runtime_error("stop");
  }));
  EXPECT_THROW((void)stage_beside(s.source, s.target, s.files), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(s.folder));
}

// The source changes after the walk listed it, before the first file is copied (while the staged folders
// are made): the plan no longer describes it, whatever the change, and nothing is left.
TEST(StagingCopy, ASourceChangedUnderTheCopyIsTheChangedSource) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> change;
  };
  const auto presets = [](const fs::path& bundle) { return bundle / "Contents/Presets"; };
  const std::vector<Case> cases{
      {"a file removed", [&](const fs::path& b) { fs::remove(presets(b) / "p050"); }},
      {"a file replaced by a link",
       [&](const fs::path& b) {
         fs::remove(presets(b) / "p050");
         fs::create_symlink("p001", presets(b) / "p050");
       }},
      {"a folder replaced by a link",
       [&](const fs::path& b) {
         fs::rename(presets(b), b / "elsewhere");
         fs::create_directory_symlink(b / "elsewhere", presets(b));
       }},
      {"a folder replaced by a file",
       [&](const fs::path& b) {
         fs::remove_all(b / "Contents/x86_64-win");
         std::FILE* file = std::fopen((b / "Contents/x86_64-win").c_str(), "w");
         std::fclose(file);
       }},
      {"a file rewritten in place",
       [&](const fs::path& b) {
         std::FILE* file = std::fopen((presets(b) / "p050").c_str(), "r+");
         std::fputs("PRESET", file);
         std::fclose(file);
       }},
      // Opening a socket fails (ENXIO): still a changed source, not an I/O error.
      {"a file replaced by a socket",
       [&](const fs::path& b) {
         fs::remove(presets(b) / "p050");
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (presets(b) / "p050").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       }},
      {"a file grown",
       [&](const fs::path& b) {
         std::FILE* file = std::fopen((presets(b) / "p050").c_str(), "a");
         std::fputs(" and more", file);
         std::fclose(file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Staging s;
    FaultInjector faults;
    faults.inject(Fault::on(os::FileOp::create_directory).on_call(1).running([&] { c.change(s.source); }));
    auto staged = stage_beside(s.source, s.target, s.files);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), source_changed_sentence);
    EXPECT_TRUE(fs::is_empty(s.folder));
  }
}

// The walk judges and counts before anything is written: a source past the limits, or holding what the
// plan does not name, is refused with nothing created; files added after the walk are never written.
TEST(StagingCopy, TheLimitsAndThePlanHoldForWhatIsWritten) {
  const test::TempDir dir;
  for (int i = 0; i < 8; ++i)
    dir.write("src/B.vst3/Contents/P/p" + std::to_string(i), "preset " + std::to_string(i));
  const fs::path source = dir / "src/B.vst3";
  const Manifest files = bundle_manifest(source).value();
  const fs::path folder = dir / "system";
  fs::create_directories(folder);
  const fs::path target = folder / "B.vst3";
  {
    // 200 files added once the walk is done: the copy writes the 8 of the plan, and only those.
    FaultInjector faults;
    faults.inject(Fault::on(os::FileOp::create_directory).on_call(1).running([&] {
      for (int i = 0; i < 200; ++i) dir.write("src/B.vst3/Contents/Q/q" + std::to_string(i), "added");
    }));
    auto staged = stage_beside(source, target, files, ManifestLimits{.max_files = 10});
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_EQ(created_files(faults), 8u);
    EXPECT_EQ(bundle_manifest(*staged).value(), files);
    fs::remove_all(*staged);
  }
  fs::remove_all(source / "Contents/Q");
  struct Case {
    std::string name;
    Manifest plan;
    ManifestLimits limits;
  };
  Manifest fewer = files;
  fewer.erase("Contents/P/p3");
  Manifest more = files;
  more.emplace("Contents/P/p8", std::string(64, '0'));
  const std::vector<Case> cases{{"a file the plan does not name", fewer, {}},
                                {"a file of the plan missing", more, {}},
                                {"more files than the limit", files, {.max_files = 7}},
                                {"more bytes than the limit", files, {.max_bytes = 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjector faults;
    auto staged = stage_beside(source, target, c.plan, c.limits);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), source_changed_sentence);
    EXPECT_EQ(created_files(faults), 0u);
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// Folders are counted as the walk meets them: a source with one folder more than an archive the Hub
// accepts can hold is refused with the limits' sentence before anything is made; one with exactly as
// many is staged.
TEST(StagingCopy, MoreFoldersThanTheLimitAreRefusedDuringTheWalk) {
  const test::TempDir dir;
  const fs::path source = dir / "src/B.vst3";
  dir.write("src/B.vst3/Contents/x86_64-win/B.vst3", "MZ");
  // Contents and x86_64-win count too.
  for (std::size_t i = 0; i < max_staged_folders - 1; ++i)
    fs::create_directory(source / ("e" + std::to_string(i)));
  const Manifest files = bundle_manifest(source).value();
  const fs::path folder = dir / "system";
  fs::create_directories(folder);
  {
    FaultInjector faults;
    auto staged = stage_beside(source, folder / "B.vst3", files);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), installer_limits_sentence);
    EXPECT_EQ(faults.count(os::FileOp::create_directory), 0u);
    EXPECT_TRUE(fs::is_empty(folder));
  }
  fs::remove(source / ("e" + std::to_string(max_staged_folders - 2)));
  auto staged = stage_beside(source, folder / "B.vst3", files);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_TRUE(fs::is_directory(*staged / ("e" + std::to_string(max_staged_folders - 3))));
}

// A chain of folders deeper than any path can name (each made from its parent's descriptor) is staged,
// and a failed copy of it is deleted all the same.
TEST(StagingCopy, AChainDeeperThanAPathCanNameIsStagedAndDeleted) {
  const test::TempDir dir;
  const fs::path source = dir / "src/B.vst3";
  dir.write("src/B.vst3/Contents/x86_64-win/B.vst3", "MZ");
  dir.write("src/B.vst3/Contents/Resources/info", "deep");
  constexpr std::size_t depth = 2'100;  // 2 bytes a level: past the 4,096 bytes of a path
  {
    auto at = os::open_folder(source / "Contents").value;
    for (std::size_t level = 0; level < depth; ++level) {
      ASSERT_FALSE(os::file_ops().create_directory_at(at, "d"));
      at = os::open_folder_at(at, "d").value;
    }
  }
  const Manifest files = bundle_manifest(source).value();
  const fs::path folder = dir / "system";
  fs::create_directories(folder);
  // The levels of the chain below a bundle, opened one from the other.
  const auto levels = [](const fs::path& bundle) {
    std::size_t found = 0;
    auto at = os::open_folder(bundle / "Contents");
    while ((at = os::open_folder_at(at.value, "d")).ok()) ++found;
    return found;
  };
  auto staged = stage_beside(source, folder / "B.vst3", files);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(levels(*staged), depth);
  EXPECT_EQ(bundle_manifest(*staged).value(), files);
  EXPECT_FALSE(os::remove_tree_at(os::open_folder(folder).value, staged->filename().string()));
  EXPECT_TRUE(fs::is_empty(folder));

  // The last file fails once the chain is made: the whole chain goes with the failed copy.
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::write_all).at("*/Resources/info").with(EIO));
  staged = stage_beside(source, folder / "B.vst3", files);
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(os::remove_tree_at(os::open_folder(dir / "src").value, "B.vst3"));
}

// The staged modes are the helper's: folders 0755, files 0644, or 0755 when the source file is
// executable by its owner; never what the source (from the archive and the Hub's umask) says. Until every
// file is judged, the staged copy's own folder is 0700.
TEST(StagingCopy, TheStagedModesAreTheHelpersOwn) {
  const test::TempDir dir;
  const fs::path source = dir / "src/B.vst3";
  dir.write("src/B.vst3/Contents/x86_64-win/B.vst3", "MZ");
  dir.write("src/B.vst3/Contents/Resources/open.txt", "anyone may write me");
  dir.write("src/B.vst3/Contents/Resources/mine.txt", "only mine");
  dir.write("src/B.vst3/Contents/Resources/tool", "#!");
  fs::permissions(source / "Contents/x86_64-win/B.vst3", fs::perms(0777));
  fs::permissions(source / "Contents/Resources/open.txt", fs::perms(0666));
  fs::permissions(source / "Contents/Resources/mine.txt", fs::perms(0600));
  fs::permissions(source / "Contents/Resources/tool", fs::perms(0700));
  for (const char* folder : {"", "Contents", "Contents/x86_64-win", "Contents/Resources"})
    fs::permissions(source / folder, fs::perms(0777));
  const Manifest files = bundle_manifest(source).value();
  fs::create_directories(dir / "system");
  // While the files are written, the staged copy is the helper's alone.
  std::optional<unsigned> while_copying;
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::create_exclusive).on_call(1).running([&] {
    for (const auto& entry : fs::directory_iterator(dir / "system"))
      while_copying = static_cast<unsigned>(entry.symlink_status().permissions());
  }));
  const mode_t before = ::umask(0);
  auto staged = stage_beside(source, dir / "system/B.vst3", files);
  ::umask(before);
  EXPECT_EQ(while_copying, 0700u);
  ASSERT_TRUE(staged.ok()) << staged.error();
  const auto mode = [&](const char* relative) {
    return static_cast<unsigned>(fs::symlink_status(*staged / relative).permissions());
  };
  EXPECT_EQ(mode(""), 0755u);
  EXPECT_EQ(mode("Contents"), 0755u);
  EXPECT_EQ(mode("Contents/x86_64-win"), 0755u);
  EXPECT_EQ(mode("Contents/Resources"), 0755u);
  EXPECT_EQ(mode("Contents/x86_64-win/B.vst3"), 0755u);
  EXPECT_EQ(mode("Contents/Resources/open.txt"), 0644u);
  EXPECT_EQ(mode("Contents/Resources/mine.txt"), 0644u);
  EXPECT_EQ(mode("Contents/Resources/tool"), 0755u);
}

}  // namespace
}  // namespace hub::elevated
