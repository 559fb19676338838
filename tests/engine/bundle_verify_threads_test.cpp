// The verification's reader thread when it runs out of memory: what it throws is the extracted side's
// failure sentence, so the commit work fails like any failed check and the placement rolls back; and when
// the system starts none, this thread reads both. A binary of its own, since it replaces the global
// operator new (support/allocation_watch.cpp) and pthread_create (support/thread_refusal.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store.h"
#include "engine/bundle_verify.h"
#include "engine/placement.h"
#include "support/allocation_watch.h"
#include "support/temp_dir.h"
#include "support/thread_refusal.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

fs::path make_bundle(const test::TempDir& temp, const fs::path& folder, const std::string& executable) {
  const fs::path bundle = folder / "GRANVEK.vst3";
  temp.write(fs::relative(bundle / "Contents/x86_64-win/GRANVEK.vst3", temp.path()), executable);
  return bundle;
}

TEST(VerificationThreads, AReaderThreadOutOfMemoryFailsTheCheckWithASentence) {
  const test::TempDir temp;
  const AppData app(temp / "appdata");
  ASSERT_TRUE(save_installed_versions(app, {{"GRANVEK", "1.0.0"}}).ok());
  const fs::path source = make_bundle(temp, temp / "download", "MZ new");
  const fs::path destination = make_bundle(temp, temp / "plugins", "MZ old");
  const std::string sentence = std::string(executable_unreadable_prefix) +
                               (source / "Contents/x86_64-win/GRANVEK.vst3").string() + ": std::bad_alloc";

  // The check alone, over the old bundle.
  std::optional<Result<void>> checked;
  {
    const test::FailOtherThreadsAllocations starved;
    checked.emplace(verify_installed_binary({Placement{source, destination}}));
  }
  ASSERT_FALSE(checked->ok());
  EXPECT_EQ(checked->error(), sentence);

  // As the commit work of a placement: rolled back, the old bundle and its record as they were.
  const CommitWork work{{Placement{source, destination}}, app, RecordChange{{{"GRANVEK", "2.0.0"}}, {}}};
  std::optional<Result<Warnings>> placed;
  {
    const test::FailOtherThreadsAllocations starved;
    placed.emplace(activate_bundle(work.placements, work));
  }
  ASSERT_FALSE(placed->ok());
  EXPECT_EQ(placed->error(), sentence + std::string(preserved_suffix));
  EXPECT_EQ(test::read_file(destination / "Contents/x86_64-win/GRANVEK.vst3"), "MZ old");
  EXPECT_EQ(load_installed_versions(app), (TextMap{{"GRANVEK", "1.0.0"}}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp / "plugins")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"GRANVEK.vst3"});
}

// When the system starts no reader thread, this thread reads the extracted executable after the installed
// one, and the check passes as it would with the thread.
TEST(VerificationThreads, WithoutAReaderThreadTheCheckReadsBothExecutablesItself) {
  const test::TempDir temp;
  const fs::path source = make_bundle(temp, temp / "download", "MZ same");
  const fs::path destination = make_bundle(temp, temp / "plugins", "MZ same");
  const fs::path other = make_bundle(temp, temp / "other", "MZ other");
  const int refused_before = test::refused_threads();
  std::optional<Result<void>> same;
  std::optional<Result<void>> differs;
  {
    const test::RefuseNewThreads refusing;
    same.emplace(verify_installed_binary({Placement{source, destination}}));
    differs.emplace(verify_installed_binary({Placement{source, other}}));
  }
  EXPECT_GT(test::refused_threads(), refused_before);
  EXPECT_TRUE(same->ok()) << same->error();
  ASSERT_FALSE(differs->ok());
  EXPECT_EQ(differs->error(), std::string(binary_mismatch_prefix) + other.string());
}

}  // namespace
}  // namespace hub::engine
