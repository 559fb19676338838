/*
 * Tests the checks that a plugin download passes before it is installed: declared size and digest,
 * received bytes against both, lookup in a pinned list, and inspection of the archive's entries.
 * The checks are plain functions without shared state, and a refusal comes back as a sentence. The
 * tests compare that sentence with the engine's constants, so they fix which check speaks first as
 * well as whether one refuses. Archives are built in memory with ZipWriter, which can declare
 * sizes, modes and methods that do not fit the entry's data.
 */
#include "engine/download_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/zip/zip.h"
#include "zip_writer/zip_writer.h"

namespace hub::engine {
namespace {

using test::ZipEntry;
using test::ZipWriter;

// A well-formed digest of 64 hex digits, so a case that uses it can be refused for its size alone.
const std::string digest_a(64, 'a');

// Shifts only a to f, which is enough for hex text: 'b' - 'a' + 'A' gives 'B', and digits stay as
// they are. Text with letters past f would come out in mixed case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// --- check_verification_metadata -------------------------------------------------------------

struct MetadataCase {
  const char* label;
  std::string sha256;
  std::uint64_t size;
  bool valid;
};

TEST(CheckVerificationMetadata, AcceptsOnlyASizeWithinTheCapAndSixtyFourHexDigits) {
  // 22 listed digits and 42 zeros make 64, so each hex digit in both cases is tried at a valid
  // length.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '0');
  // The rows sit on both sides of each bound: sizes 0 and 1, the cap and one more, 63 and 65
  // digits around 64. The rows with a bad character have 63 good digits and one wrong byte, so
  // their length is right and only the character can refuse them.
  const std::vector<MetadataCase> cases{
      {"size at the cap", digest_a, download_cap_bytes, true},
      {"size of one byte", digest_a, 1, true},
      {"upper-case digest", upper(crypto::sha256_hex("x")), 10, true},
      {"every hex digit", mixed, 10, true},
      {"size zero", digest_a, 0, false},
      {"one byte over the cap", digest_a, download_cap_bytes + 1, false},
      {"63 digits", std::string(63, 'a'), 10, false},
      {"65 digits", std::string(65, 'a'), 10, false},
      {"empty digest", "", 10, false},
      {"letter g", std::string(63, 'a') + "g", 10, false},
      {"space", std::string(63, 'a') + " ", 10, false},
      {"non-ASCII byte", std::string(63, 'a') + "\xC3", 10, false},
      {"size zero and bad digest", "zz", 0, false},
  };
  for (const MetadataCase& c : cases) {
    const auto result = check_verification_metadata(Artifact{c.sha256, c.size}, download_cap_bytes);
    EXPECT_EQ(result.ok(), c.valid) << c.label;
    // The error is read only from a result that did fail. A row accepted by mistake is then
    // reported once, by the expectation above.
    if (!c.valid && !result.ok()) {
      EXPECT_EQ(result.error(), invalid_verification_metadata_sentence) << c.label;
    }
  }
}

// The bound is inclusive and comes from the argument: 100 passes a limit of 100, 101 does not.
TEST(CheckVerificationMetadata, UsesTheLimitItIsGiven) {
  EXPECT_TRUE(check_verification_metadata(Artifact{digest_a, 100}, 100).ok());
  EXPECT_FALSE(check_verification_metadata(Artifact{digest_a, 101}, 100).ok());
}

// --- verify_download ------------------------------------------------------------------------

TEST(VerifyDownload, AcceptsMatchingBytesWithTheDigestInEitherCase) {
  const std::string bytes = "plugin archive bytes";
  const std::string digest = crypto::sha256_hex(bytes);
  EXPECT_TRUE(verify_download(Artifact{digest, bytes.size()}, bytes).ok());
  EXPECT_TRUE(verify_download(Artifact{upper(digest), bytes.size()}, bytes).ok());
}

TEST(VerifyDownload, RefusesAWrongLengthBeforeTheDigest) {
  const std::string bytes = "plugin archive bytes";
  const std::string digest = crypto::sha256_hex(bytes);
  const std::string shorter = bytes.substr(0, bytes.size() - 1);
  // The digest given is that of the full bytes: only the length can be what fails.
  auto result = verify_download(Artifact{digest, bytes.size()}, shorter);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), download_incomplete_sentence);
  // One byte too many gets the same sentence as one too few: the lengths must be equal, it is not
  // enough to reach the declared size.
  result = verify_download(Artifact{digest, bytes.size()}, bytes + "!");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), download_incomplete_sentence);
}

// This variant gets the length and digest already computed, without the bytes. The declared size
// stays 3 and the computed digest stays that of "abc"; the rows vary the declared digest and the
// received length.
TEST(VerifyDownloadDigest, JudgesALengthAndADigestTakenWhileDownloading) {
  // The SHA-256 of "abc".
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Differs from the digest above in the last digit only, so a comparison that stops early would
  // take them for equal.
  const std::string other = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae";
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string digest;
    // None marks a row that must be accepted; otherwise the exact sentence expected.
    std::optional<std::string_view> error;
  };
  for (const auto& [name, size, digest, error] : {
           Case{"matching", 3, abc, std::nullopt},
           Case{"declared digest in upper case", 3, upper(abc), std::nullopt},
           Case{"one byte short", 2, abc, download_incomplete_sentence},
           Case{"one byte long", 4, abc, download_incomplete_sentence},
           Case{"another digest", 3, other, download_verification_failed_sentence},
           Case{"short and another digest: the length is named", 2, other, download_incomplete_sentence},
       }) {
    SCOPED_TRACE(name);
    const auto result = verify_download_digest(Artifact{digest, 3}, size, abc);
    if (!error) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      // A failed assertion leaves the whole test, so later rows are not run; the trace tells which
      // row it was.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *error);
    }
  }
}

TEST(VerifyDownload, RefusesADifferentDigest) {
  const std::string bytes = "plugin archive bytes";
  std::string digest = crypto::sha256_hex(bytes);
  // Swaps one digit for another hex digit: '0' becomes '1', anything else becomes '0'. The digest
  // stays well formed and is sure to differ from the real one.
  digest[10] = digest[10] == '0' ? '1' : '0';
  // The length is right in each round, so the digest decides. Declared digests of 63 or 65 digits
  // and an empty one get the same sentence as a plain mismatch, not the one for invalid metadata.
  for (const std::string& expected : {digest, digest.substr(0, 63), digest + "0", std::string()}) {
    const auto result = verify_download(Artifact{expected, bytes.size()}, bytes);
    ASSERT_FALSE(result.ok()) << expected;
    EXPECT_EQ(result.error(), download_verification_failed_sentence);
  }
}

// --- pinned_artifact ------------------------------------------------------------------------

constexpr std::array<PinnedRow, 6> test_rows{{
    {"TALVIRON", "1.0.1", "mac", "11", 1},
    {"TALVIRON", "1.0.1", "win", "22", 2},
    {"KRNQ", "1.0.1", "mac", "33", 3},
    {"KRNQ", "1.0.1", "win", "44", 4},
    {"KRNQ", "1.0.1", "linux", "55", 5},
    {"TALVIRON", "1.0.1", "win", "66", 6},  // a later duplicate never wins
}};

TEST(PinnedArtifact, FindsTheExactReleaseAndPlatform) {
  const auto linux_artifact = pinned_artifact("KRNQ", "1.0.1", "linux", test_rows);
  ASSERT_TRUE(linux_artifact.has_value());
  // The lookup hands the row's values on without judging them: "55" would not pass
  // check_verification_metadata.
  EXPECT_EQ(linux_artifact->sha256, "55");
  EXPECT_EQ(linux_artifact->size_bytes, 5u);
  const auto win = pinned_artifact("TALVIRON", "1.0.1", "win", test_rows);
  ASSERT_TRUE(win.has_value());
  // Two rows match this key. "22" comes from the first, the later one holds "66".
  EXPECT_EQ(win->sha256, "22");
}

// Each of the first six lookups misses a listed key in one part, such as the platform, the
// version, a trailing space or the letter case. Nothing is trimmed or folded to make it fit.
TEST(PinnedArtifact, GivesNoneForAnythingNotListedExactly) {
  EXPECT_FALSE(pinned_artifact("TALVIRON", "1.0.1", "linux", test_rows));  // no such platform key
  EXPECT_FALSE(pinned_artifact("TALVIRON", "1.0.2", "win", test_rows));
  EXPECT_FALSE(pinned_artifact("TALVIRON", "1.0.1 ", "win", test_rows));
  EXPECT_FALSE(pinned_artifact("talviron", "1.0.1", "win", test_rows));
  EXPECT_FALSE(pinned_artifact("TALVIRON", "1.0.1", "WIN", test_rows));
  EXPECT_FALSE(pinned_artifact("GRANVEK", "1.0.1", "win", test_rows));
  // This key is in test_rows, so finding none shows that only the rows passed in are searched.
  EXPECT_FALSE(pinned_artifact("KRNQ", "1.0.1", "win", std::span<const PinnedRow>{}));
}

TEST(PinnedArtifact, GroupsRowsIntoReleases) {
  const auto releases = pinned_releases(test_rows);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].slug, "TALVIRON");
  // TALVIRON has three rows but two artifacts, as the second "win" row adds none. That row comes
  // after those of KRNQ and still opens no third release, so the rows of one release need not be
  // adjacent.
  EXPECT_EQ(releases[0].artifacts.size(), 2u);
  EXPECT_EQ(releases[1].slug, "KRNQ");
  EXPECT_EQ(releases[1].artifacts.size(), 3u);
}

TEST(PinnedArtifact, BuiltInListHoldsTheSixReleasesWithValidMetadata) {
  const auto releases = pinned_releases(builtin_pinned_rows());
  if (releases.empty()) GTEST_SKIP() << "this build carries no generated pinned list";
  const std::vector<std::string> expected{"TALVIRON", "BXLM", "PLVQ", "FLWMT", "KRNQ", "ZVRNK"};
  // Must stop the test on a mismatch, because the loop indexes releases by the length of expected.
  // The order of the list counts too.
  ASSERT_EQ(releases.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(releases[i].slug, expected[i]);
    // The version is taken from the release itself, so a new version in the list needs no change
    // here. The two lookups after the loop do name 1.0.1.
    const auto win = pinned_artifact(releases[i].slug, releases[i].version, "win");
    ASSERT_TRUE(win.has_value()) << expected[i];
    EXPECT_TRUE(check_verification_metadata(*win, download_cap_bytes).ok()) << expected[i];
  }
  EXPECT_TRUE(pinned_artifact("KRNQ", "1.0.1", "linux").has_value());
  EXPECT_FALSE(pinned_artifact("TALVIRON", "1.0.1", "linux").has_value());
}

// --- inspect_plugin_archive -----------------------------------------------------------------

const std::string executable_entry = "GRANVEK.vst3/Contents/x86_64-win/GRANVEK.vst3";

std::string one_file_archive(const std::string& name) { return ZipWriter().file(name, "data").finish(); }

TEST(InspectPluginArchive, AcceptsAWellFormedBundle) {
  const std::string archive = ZipWriter()
                                  .folder("GRANVEK.vst3/")
                                  .folder("GRANVEK.vst3/Contents/")
                                  .folder("GRANVEK.vst3/Contents/x86_64-win/")
                                  .file(executable_entry, std::string(5000, 'x'))
                                  .file("GRANVEK.vst3/Contents/moduleinfo.json", "{}", zip::kStored)
                                  .finish();
  EXPECT_TRUE(inspect_plugin_archive(archive).ok());
}

TEST(InspectPluginArchive, AcceptsAnArchiveWithNoEntries) {
  // An archive without entries still has its end record and passes, whereas an empty string, in
  // the next test, is no zip at all.
  EXPECT_TRUE(inspect_plugin_archive(ZipWriter().finish()).ok());
}

TEST(InspectPluginArchive, RefusesBytesThatAreNotAZipArchive) {
  // The 4096 zero bytes are longer than the smallest zip end record of 22 bytes, so they are
  // refused for their content and not for being short.
  for (const std::string& bytes : {std::string(), std::string("not a zip at all"), std::string(4096, '\0')}) {
    const auto result = inspect_plugin_archive(bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), not_a_zip_sentence);
  }
}

TEST(InspectPluginArchive, NamesMustStayInsideTheArchive) {
  struct NameCase {
    // A string and not a char pointer, because one row has a NUL in the middle: it is built with
    // length 3, where a pointer would end after the first letter.
    std::string name;
    bool safe;
  };
  // What counts is whether the path ever climbs above its start. "a/b/../../c" goes through depths
  // 1, 2, 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused although it ends on a name.
  // "C:x" has no slash but still names a drive on Windows, and a backslash is refused wherever it
  // stands.
  const std::vector<NameCase> cases{
      {executable_entry, true},
      {"a/../b", true},
      {"./a/./b", true},
      {"a/b/../../c", true},
      {"../b", false},
      {"..", false},
      {"a/../../b", false},
      {"/etc/passwd", false},
      {"//server/share/x", false},
      {"C:/Windows/x", false},
      {"C:x", false},
      {"a\\b", false},
      {"GRANVEK.vst3\\Contents", false},
      {"\\a", false},
      {std::string("a\0b", 3), false},
  };
  for (const NameCase& c : cases) {
    const auto result = inspect_plugin_archive(one_file_archive(c.name));
    EXPECT_EQ(result.ok(), c.safe) << c.name;
    if (!c.safe && !result.ok()) {
      EXPECT_EQ(result.error(), unsafe_path_sentence) << c.name;
    }
  }
}

TEST(InspectPluginArchive, RefusesAUnixSymbolicLinkButNeverADosEntry) {
  ZipEntry link;
  link.name = "GRANVEK.vst3/link";
  link.data = "../../outside";
  // 0120000 is the Unix file type of a symbolic link, 0777 its permissions.
  link.unix_mode = 0120777;
  // The link is the second entry, so inspection has to go on past a good one to find it.
  auto result = inspect_plugin_archive(ZipWriter().file("GRANVEK.vst3/a", "a").add(link).finish());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), symlink_entry_sentence);

  ZipEntry dos;
  dos.name = "GRANVEK.vst3/file";
  dos.data = "x";
  dos.dos_attributes = 0xFFFF;  // every DOS bit set still is no link
  EXPECT_TRUE(inspect_plugin_archive(ZipWriter().add(dos).finish()).ok());

  ZipEntry regular;
  regular.name = "GRANVEK.vst3/file";
  regular.data = "x";
  // 0100755 is a regular file that may be executed: carrying a Unix mode is no reason to refuse an
  // entry.
  regular.unix_mode = 0100755;
  EXPECT_TRUE(inspect_plugin_archive(ZipWriter().add(regular).finish()).ok());
}

TEST(InspectPluginArchive, CountsAtMostTenThousandEntries) {
  ZipWriter writer;
  for (std::size_t i = 0; i < max_archive_entries; ++i)
    writer.file("f" + std::to_string(i), "", zip::kStored);
  // The test relies on the writer staying usable after finish: the next file joins the entries
  // already written, and the second archive holds one more than the limit.
  EXPECT_TRUE(inspect_plugin_archive(writer.finish()).ok());

  // The extra entry carries a name that would fail later: the count must stop the walk first.
  writer.file("../evil", "", zip::kStored);
  const auto result = inspect_plugin_archive(writer.finish());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), too_many_files_sentence);
}

// Makes an entry that holds one byte but declares any size. Both headers get the same value, so
// they agree with each other.
ZipEntry declaring(std::string name, std::uint64_t size) {
  ZipEntry entry;
  entry.name = std::move(name);
  entry.data = "x";
  entry.central_size = size;
  entry.local_size = size;
  // 0xFFFFFFFF in a 32-bit size field means that the real size is in the zip64 field, so
  // 0xFFFFFFFE is the largest size that fits without it.
  entry.zip64 = size > 0xFFFFFFFEu;
  return entry;
}

TEST(InspectPluginArchive, LimitsTheDeclaredTotalToOneGibibyte) {
  // With a limit of 1073741824 bytes each half is 536870912: two halves reach the limit exactly
  // and pass, one byte more is refused. Neither entry is over the limit alone, so it is the sum
  // that is judged, and from declared sizes, as the data is one byte each.
  const std::uint64_t half = max_archive_total_bytes / 2;
  EXPECT_TRUE(
      inspect_plugin_archive(ZipWriter().add(declaring("a", half)).add(declaring("b", half)).finish()).ok());

  const auto over =
      inspect_plugin_archive(ZipWriter().add(declaring("a", half)).add(declaring("b", half + 1)).finish());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), archive_over_limit_sentence);
}

TEST(InspectPluginArchive, RefusesATotalThatOverflows) {
  // 1 + UINT64_MAX wraps to 0: a wrapped total must never pass as small.
  const std::uint64_t huge = UINT64_MAX;
  // The entry of size 1 comes first on purpose: UINT64_MAX added to a total of 0 would still fit
  // in 64 bits.
  const auto result =
      inspect_plugin_archive(ZipWriter().add(declaring("a", 1)).add(declaring("b", huge)).finish());
  ASSERT_FALSE(result.ok());
  // Overflow is told apart from a total that is merely over the limit, which gives
  // archive_over_limit_sentence.
  EXPECT_EQ(result.error(), archive_too_large_sentence);
}

TEST(InspectPluginArchive, PassesOnTheReadersSentenceForAnEntryThatDoesNotOpen) {
  ZipEntry encrypted;
  encrypted.name = "../not-tested-before-open";  // the open fails before the name is looked at
  encrypted.data = "secret";
  encrypted.encrypted = true;
  const std::string archive = ZipWriter().add(encrypted).finish();
  auto reader = zip::Archive::open(archive);
  // The archive itself opens; it is the single entry that does not. The expected text is then
  // taken from the reader, so the test holds when the reader's wording changes.
  ASSERT_TRUE(reader.ok());
  auto opened = reader->open_entry(0);
  ASSERT_FALSE(opened.ok());
  const auto result = inspect_plugin_archive(archive);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), opened.error());

  ZipEntry unknown;
  unknown.name = "a";
  unknown.data = "x";
  unknown.method = 77;
  unknown.payload = "x";
  const std::string unknown_archive = ZipWriter().add(unknown).finish();
  auto unknown_reader = zip::Archive::open(unknown_archive);
  ASSERT_TRUE(unknown_reader.ok());
  auto unknown_opened = unknown_reader->open_entry(0);
  ASSERT_FALSE(unknown_opened.ok());
  const auto unknown_result = inspect_plugin_archive(unknown_archive);
  ASSERT_FALSE(unknown_result.ok());
  EXPECT_EQ(unknown_result.error(), unknown_opened.error());
}

TEST(InspectPluginArchive, EveryPrefixOfAnArchiveGivesASentenceOrPasses) {
  const std::string archive = ZipWriter()
                                  .folder("GRANVEK.vst3/")
                                  .file(executable_entry, std::string(300, 'x'))
                                  .file("GRANVEK.vst3/b", "bb", zip::kStored)
                                  .finish();
  // Tries each cut from zero bytes to one short of the end. A cut archive may pass or fail, but a
  // failure must have text to show to the user.
  for (std::size_t length = 0; length < archive.size(); ++length) {
    const auto result = inspect_plugin_archive(std::string_view(archive).substr(0, length));
    if (!result.ok()) {
      EXPECT_FALSE(result.error().empty()) << length;
    }
  }
  EXPECT_TRUE(inspect_plugin_archive(archive).ok());
}

}  // namespace
}  // namespace hub::engine
