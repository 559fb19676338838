// The checks between the network and the plugin folders: the expected digest and size of a release
// (from the catalog or the built-in pinned list), the downloaded archive against them, and the archive's
// structure before any of it reaches the disk.
// Pure functions of their inputs: they read no file, change nothing and keep no state, so any thread may
// call them (the job runner calls them on the install worker thread). They never decompress entry data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hub::engine {

// The expected digest and length of one release archive for one platform (the catalog's `artifacts`
// values; catalog.h uses this type).
struct Artifact {
  std::string sha256;            // hexadecimal digits, either case
  std::uint64_t size_bytes = 0;  // the archive's exact length
};

// One release of the built-in pinned list: the expected artifact per platform key ("mac", "win", "linux").
struct Pinned {
  std::string slug;
  std::string version;  // compared as exact text
  std::map<std::string, Artifact> artifacts;
};

// One row of the built-in list as the build generates it (hub/pinned_releases.inc): one platform of
// one release per row.
struct PinnedRow {
  std::string_view slug, version, platform, sha256;
  std::uint64_t size_bytes;
};

// Largest archive the runner accepts (Content-Length, received total, artifact size): 160 MiB.
inline constexpr std::uint64_t download_cap_bytes = 167'772'160;
// Entries an archive may list in its central directory, folders included.
inline constexpr std::size_t max_archive_entries = 10'000;
// Sum of the entries' declared uncompressed sizes: 1 GiB.
inline constexpr std::uint64_t max_archive_total_bytes = 1'073'741'824;

inline constexpr std::string_view invalid_verification_metadata_sentence =
    "This release has invalid download verification metadata. Contact Ostrevan support.";
inline constexpr std::string_view download_incomplete_sentence =
    "The download is incomplete or has changed. Your installed copy was not changed. Refresh and retry.";
inline constexpr std::string_view download_verification_failed_sentence =
    "Download verification failed. Your installed copy was not changed. Refresh and retry.";
inline constexpr std::string_view not_a_zip_sentence = "The plugin download is not a valid ZIP archive.";
inline constexpr std::string_view too_many_files_sentence = "The plugin archive has too many files.";
inline constexpr std::string_view unsafe_path_sentence = "The plugin archive contains an unsafe path.";
inline constexpr std::string_view symlink_entry_sentence =
    "The plugin archive contains an unsupported symbolic link.";
inline constexpr std::string_view archive_too_large_sentence = "The plugin archive is too large.";
inline constexpr std::string_view archive_over_limit_sentence =
    "The extracted plugin archive exceeds the 1 GB limit.";

// Passes when 1 <= size_bytes <= limit and sha256 is exactly 64 hexadecimal digits (either case); else
// invalid_verification_metadata_sentence. The runner passes download_cap_bytes as the limit.
Result<void> check_verification_metadata(const Artifact& artifact, std::uint64_t limit);

// The releases compiled into the program (six releases; one row per platform). A release build carries
// the maker's published digests here; other builds carry those of the deterministic demo archives.
std::span<const PinnedRow> builtin_pinned_rows();

// The rows grouped into Pinned records, in the order of their first row.
std::vector<Pinned> pinned_releases(std::span<const PinnedRow> rows);

// The artifact of the first record whose slug and version equal these exactly (case-sensitive), under
// `platform`; none when no record or no such platform key. Never fails. The rows parameter is the seam
// for tests; by default the built-in list.
std::optional<Artifact> pinned_artifact(std::string_view slug, std::string_view version,
                                        std::string_view platform,
                                        std::span<const PinnedRow> rows = builtin_pinned_rows());

// Checks the downloaded bytes against `expected`: the length first (download_incomplete_sentence, without
// hashing), then the SHA-256 compared ignoring ASCII case (download_verification_failed_sentence).
Result<void> verify_download(const Artifact& expected, std::span<const std::uint8_t> download);
Result<void> verify_download(const Artifact& expected, std::string_view download);
// The same checks for a download that was hashed while it arrived: its length and its lower-case hex
// SHA-256 digest.
Result<void> verify_download_digest(const Artifact& expected, std::uint64_t size,
                                    std::string_view sha256_hex);

// Inspects the archive's headers without decompressing anything: a readable ZIP (not_a_zip_sentence), at
// most max_archive_entries entries (too_many_files_sentence, before any entry is opened), then per entry
// in index order: it opens (else the reader's own sentence), its name is enclosed and has no backslash
// (unsafe_path_sentence), it is not a Unix symbolic link (symlink_entry_sentence), and the running total
// of declared sizes neither overflows (archive_too_large_sentence) nor passes max_archive_total_bytes
// (archive_over_limit_sentence). An archive with no entries passes.
Result<void> inspect_plugin_archive(std::span<const std::uint8_t> download);
Result<void> inspect_plugin_archive(std::string_view download);

}  // namespace hub::engine
