/*
 * Decides whether a downloaded plugin archive may go on to extraction, in stages that each answer
 * with a fixed sentence on failure. Expected values are checked for form first, since the later
 * comparison takes them as given. The received bytes are then matched against them by length and
 * digest, and last the ZIP's headers are walked for unsafe names, links and excessive size. Pinned
 * rows are a second source of expected values, regrouped by release on each lookup. No stage calls
 * the next, so the order is the caller's to keep.
 */
#include "engine/download_checks.h"

#include <cstddef>
#include <limits>

#include "platform/crypto/sha256.h"
#include "platform/zip/zip.h"

namespace hub::engine {
namespace {

// The build generates the list with the same deterministic builder that makes the demo site's
// archives, so the two never drift; a build without it carries no pinned releases.
#if __has_include("hub/pinned_releases.inc")
constexpr PinnedRow rows[] = {
#include "hub/pinned_releases.inc"
};
constexpr std::span<const PinnedRow> builtin_rows{rows};
#else
constexpr std::span<const PinnedRow> builtin_rows{};
#endif

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Shifts only A to Z: 'F' is 70, and 70 - 65 + 97 gives 102, 'f'. Other bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test must come first, because the loop indexes `b` by the length of `a`.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The mask keeps the file type bits of a Unix mode and drops the permissions: 0120777 becomes
// 0120000, a link, while 0100644 becomes 0100000, a regular file.
constexpr std::uint32_t file_type_mask = 0170000;
constexpr std::uint32_t symlink_type = 0120000;

}  // namespace

Result<void> check_verification_metadata(const Artifact& artifact, std::uint64_t limit) {
  const bool valid = artifact.size_bytes >= 1 && artifact.size_bytes <= limit && artifact.sha256.size() == 64;
  if (!valid) return fail(std::string(invalid_verification_metadata_sentence));
  for (char c : artifact.sha256) {
    if (!is_hex_digit(c)) return fail(std::string(invalid_verification_metadata_sentence));
  }
  return ok();
}

std::span<const PinnedRow> builtin_pinned_rows() { return builtin_rows; }

// Rows of one release need not be adjacent, since each row searches all the records built so far.
std::vector<Pinned> pinned_releases(std::span<const PinnedRow> rows) {
  std::vector<Pinned> releases;
  for (const PinnedRow& row : rows) {
    Pinned* release = nullptr;
    for (Pinned& known : releases) {
      if (known.slug == row.slug && known.version == row.version) release = &known;
    }
    if (release == nullptr) {
      releases.push_back(Pinned{std::string(row.slug), std::string(row.version), {}});
      // Taken after the push, which may move the elements; the pointer is used before the next
      // push and never kept across rows.
      release = &releases.back();
    }
    // The first row of a platform wins, as the first matching record does in the lookup.
    release->artifacts.emplace(std::string(row.platform), Artifact{std::string(row.sha256), row.size_bytes});
  }
  return releases;
}

std::optional<Artifact> pinned_artifact(std::string_view slug, std::string_view version,
                                        std::string_view platform, std::span<const PinnedRow> rows) {
  for (const Pinned& release : pinned_releases(rows)) {
    if (release.slug != slug || release.version != version) continue;
    const auto found = release.artifacts.find(std::string(platform));
    // Looking further is pointless: grouping leaves one record per slug and version.
    if (found == release.artifacts.end()) return std::nullopt;
    return found->second;
  }
  return std::nullopt;
}

Result<void> verify_download_digest(const Artifact& expected, std::uint64_t size,
                                    std::string_view sha256_hex) {
  if (size != expected.size_bytes) return fail(std::string(download_incomplete_sentence));
  if (!equal_ignoring_ascii_case(sha256_hex, expected.sha256)) {
    return fail(std::string(download_verification_failed_sentence));
  }
  return ok();
}

Result<void> verify_download(const Artifact& expected, std::string_view download) {
  // The digest check tests the length again, but its argument would already have been hashed by
  // then.
  if (download.size() != expected.size_bytes) return fail(std::string(download_incomplete_sentence));
  return verify_download_digest(expected, download.size(), crypto::sha256_hex(download));
}

Result<void> verify_download(const Artifact& expected, std::span<const std::uint8_t> download) {
  return verify_download(expected,
                         std::string_view(reinterpret_cast<const char*>(download.data()), download.size()));
}

Result<void> inspect_plugin_archive(std::span<const std::uint8_t> download) {
  auto archive = zip::Archive::open(download);
  if (!archive.ok()) return fail(std::string(not_a_zip_sentence));
  if (archive->entry_count() > max_archive_entries) return fail(std::string(too_many_files_sentence));

  std::uint64_t total = 0;
  for (std::size_t index = 0; index < archive->entry_count(); ++index) {
    auto entry = archive->open_entry(index);
    if (!entry.ok()) return entry.failure();
    const zip::EntryInfo& info = entry->info();
    // A backslash separates folders on Windows but is an ordinary character in a Unix name, so it
    // is refused on every platform.
    if (!zip::is_enclosed_name(info.name) || info.name.find('\\') != std::string::npos) {
      return fail(std::string(unsafe_path_sentence));
    }
    // An entry that carries no Unix mode passes this test.
    if (info.unix_mode && (*info.unix_mode & file_type_mask) == symlink_type) {
      return fail(std::string(symlink_entry_sentence));
    }
    // Compared by subtraction because the sum could wrap: with a total of 10, a declared size of
    // 2^64 - 1 would add up to 9 and slip under the limit.
    if (info.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total) {
      return fail(std::string(archive_too_large_sentence));
    }
    total += info.uncompressed_size;
    // Tested per entry, so the walk stops at the first excess; a total exactly at the limit
    // passes.
    if (total > max_archive_total_bytes) return fail(std::string(archive_over_limit_sentence));
  }
  return ok();
}

Result<void> inspect_plugin_archive(std::string_view download) {
  return inspect_plugin_archive(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(download.data()), download.size()));
}

}  // namespace hub::engine
