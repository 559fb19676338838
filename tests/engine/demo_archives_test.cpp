/*
 * Checks that the generated demo archives can stand in for real releases: their bytes are the same
 * on each run, their digests and sizes match the list compiled into the engine, and they unpack to
 * a bundle the engine's own checks accept. The release table drives the first two tests, which
 * build each archive anew and compare the result. A change to the archive's bytes therefore also
 * needs a new generated list.
 */
#include "demo_archives/demo_archives.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "engine/bundle_verify.h"
#include "engine/download_checks.h"
#include "engine/products.h"
#include "platform/crypto/sha256.h"
#include "platform/zip/zip.h"
#include "support/temp_dir.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

// The list exactly as the engine compiles it.
constexpr PinnedRow generated_rows[] = {
#include "hub/pinned_releases.inc"
};

TEST(DemoArchives, TheSameReleaseGivesTheSameBytesEveryTime) {
  for (const auto& release : demo::pinned_releases) {
    for (const auto platform : release.platforms) {
      // A release with fewer platforms fills its spare places with empty names, which stand for no
      // archive.
      if (platform.empty()) continue;
      const std::string first = demo::demo_archive(release.slug, release.version, platform);
      const std::string second = demo::demo_archive(release.slug, release.version, platform);
      EXPECT_EQ(first, second) << release.slug << " " << platform;
    }
  }
  // Different releases, products and platforms differ.
  std::set<std::string> digests;
  // The first row is the base, and each of the others differs from it in one field: version,
  // platform or slug. The set drops equal digests, so four remain only if each field affects the
  // bytes.
  for (const auto& [slug, version, platform] : {std::array<std::string_view, 3>{"KRNQ", "1.0.1", "win"},
                                                std::array<std::string_view, 3>{"KRNQ", "1.0.2", "win"},
                                                std::array<std::string_view, 3>{"KRNQ", "1.0.1", "mac"},
                                                std::array<std::string_view, 3>{"BXLM", "1.0.1", "win"}}) {
    digests.insert(crypto::sha256_hex(demo::demo_archive(slug, version, platform)));
  }
  EXPECT_EQ(digests.size(), 4u);
}

TEST(DemoArchives, TheBuiltInListHoldsTheDigestsOfTheDemoArchives) {
  std::size_t rows = 0;
  for (const auto& release : demo::pinned_releases) {
    for (const auto platform : release.platforms) {
      if (platform.empty()) continue;
      // The generated list is walked in step with the table, so both must have the same order.
      // This check comes before the index and ends the test if the list is too short; the
      // comparison after the loops catches one that is too long.
      ASSERT_LT(rows, std::size(generated_rows));
      const PinnedRow& row = generated_rows[rows++];
      const std::string archive = demo::demo_archive(release.slug, release.version, platform);
      EXPECT_EQ(row.slug, release.slug);
      EXPECT_EQ(row.version, release.version);
      EXPECT_EQ(row.platform, platform);
      EXPECT_EQ(row.sha256, crypto::sha256_hex(archive));
      EXPECT_EQ(row.size_bytes, archive.size());
      // The checks the job runner applies to a pinned release.
      EXPECT_TRUE(
          check_verification_metadata(Artifact{std::string(row.sha256), row.size_bytes}, download_cap_bytes)
              .ok());
    }
  }
  EXPECT_EQ(rows, std::size(generated_rows));
  // The six releases with their platform keys: mac and win each, and linux for KRNQ.
  EXPECT_EQ(rows, 13u);
}

class DemoBundle : public ::testing::TestWithParam<std::string_view> {};

TEST_P(DemoBundle, OpensAndHoldsTheExecutableWhereVerificationLooks) {
  const std::string_view slug = GetParam();
  const std::string bytes = demo::demo_archive(slug, "1.0.1");
  // The engine's own inspection runs first, on the raw bytes; the entries are then looked at one
  // by one before anything is extracted.
  ASSERT_TRUE(inspect_plugin_archive(bytes).ok());
  auto archive = zip::Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();

  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const auto& entry = archive->entry(i);
    EXPECT_TRUE(entry.enclosed) << entry.name;
    EXPECT_EQ(entry.unix_mode, std::nullopt) << entry.name;  // made on Windows
    EXPECT_FALSE(entry.is_symlink) << entry.name;
  }

  test::TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  // The folder inside the archive follows the display name and not the slug, so the two differ for
  // names with a space or mixed case.
  const fs::path bundle = dir / (product_display_name(slug) + ".vst3");
  ASSERT_TRUE(fs::is_directory(bundle));
  auto executable = bundle_executable_path(bundle);
  ASSERT_TRUE(executable.ok()) << executable.error();
  // The engine finds the path by looking into the bundle, while the archive maker states it by
  // itself; the two have to agree, or verification would hash nothing.
  EXPECT_EQ(*executable, dir / demo::demo_executable_entry(slug));
  ASSERT_TRUE(fs::is_regular_file(*executable));
  EXPECT_EQ(test::read_file(*executable), demo::demo_executable(slug, "1.0.1"));
  EXPECT_TRUE(executable_sha256(*executable).ok());
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Resources" / "moduleinfo.json"));
}

// A plain name, names with a space and with mixed case, and a slug outside the product table.
INSTANTIATE_TEST_SUITE_P(Products, DemoBundle,
                         ::testing::Values("KRNQ", "OSTREVANLAB", "GLIMMERFOX", "FENNIMORA", "UNLISTED"));

}  // namespace
}  // namespace hub::engine
