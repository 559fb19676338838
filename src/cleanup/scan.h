// The cleanup scan: finds every copy of the maker's plugins in the approved plugin folders and
// describes it (product, format, path, version from its metadata, bundle fingerprint or the reason
// why there is none, historical name). It only reads; it judges nothing (the page decides which
// copies are identical duplicates).
// Threads: a blocking thread of a cleanup command, never the main thread. The fingerprints and version
// reads of one scan run on up to the core count of threads of its own (scan_share), one copy per thread
// at a time, which share one budget of descriptors whatever the core count (scan_descriptor_budget: at
// most scan_open_files, fewer when the open-file limit leaves fewer, so that the scan runs on fewer
// threads rather than fail a copy); a throw on any of them becomes that copy's problem. The scan holds no
// lock and keeps no state between calls. It must never change anything on disk, never descend into a
// subfolder of an approved folder, and never follow a link while listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "engine/locations.h"
#include "platform/json/json.h"

namespace hub::cleanup {

// "{folder}: {system error text}" for an approved folder that exists but could not be listed.
inline constexpr std::string_view could_not_inspect_sentence = "Could not inspect {}: {}";

// Version files larger than this count as unreadable.
inline constexpr std::uintmax_t max_version_file_bytes = 1'048'576;

// The descriptors that the walks of one scan hold at most, all threads together: far below the common
// soft limit of 1,024 open files, which the rest of the Hub shares.
inline constexpr std::size_t scan_open_files = 256;

// The descriptors a scan may take now: half of those that the soft limit of open files still leaves,
// at most scan_open_files. The other half stays for the rest of the Hub, a scan of the reveal command
// running meanwhile included (two scans that each take half of what they see never pass the limit).
std::size_t scan_descriptor_budget();

// The folders that each walk may keep open at least: enough for its checkpoints at any depth that the
// node limit allows (os::TreeWalk).
inline constexpr std::size_t min_walk_folders = 16;

// How a scan divides its `descriptors`: its threads, and the folders each of their walks keeps open
// (each walk holds two more at most: a listing's and a file's). threads * (walk_folders + 2) never
// exceeds `descriptors`; each walk keeps min_walk_folders open at least while they allow one thread
// that many, and 2 at least in any case (fewer than 4 descriptors are then passed).
struct ScanShare {
  std::size_t threads = 1;
  std::size_t walk_folders = min_walk_folders;
};
ScanShare scan_share(std::size_t cores, std::size_t copies, std::size_t descriptors = scan_open_files);

// One copy that the scan found; its JSON form has every key, in this order.
struct CleanupEntry {
  std::string id;      // SHA-256 (lower-case hex) of the UTF-8 bytes of `path`
  std::string slug;    // the product's slug
  std::string format;  // the approved folder's tag, "vst3"
  std::string path;    // the folder's display text, "/" (none when it ends with one), the entry's name
  std::optional<std::string> version;
  std::optional<std::string> fingerprint;  // exactly one of fingerprint and problem is set
  std::optional<std::string> problem;
  bool legacy_name = false;  // the name is not exactly the current bundle name

  bool operator==(const CleanupEntry&) const = default;
};

json::Value to_json(const CleanupEntry& entry);

// What one scan saw: the entries sorted by slug, format and path (bytes), the warnings in the order
// they arose (at most one per folder).
struct ScanResult {
  std::vector<CleanupEntry> entries;
  std::vector<std::string> warnings;
};

// A stem that names a product: its slug, and whether the stem is not exactly the current bundle name.
struct ProductMatch {
  std::string slug;
  bool legacy = false;

  bool operator==(const ProductMatch&) const = default;
};

// The known VST3 folders tagged "vst3", keeping the first folder of each key: the folder's canonical
// path when it resolves, else the path itself, compared by components split at "/" (repeated and
// trailing separators do not matter; case does; "\" is a name character). Reads the settings; never fails.
std::vector<engine::TaggedFolder> approved_cleanup_folders(const AppData& app);

// The product a bundle stem (the name without its extension) names: a row of the product table of the
// same byte length that equals it when ASCII letters are compared without case (legacy unless it is
// equal byte for byte), else a historical name of the lower-cased stem (always legacy); else none.
std::optional<ProductMatch> product_by_bundle_name(std::string_view stem);

// Scans the folders in order. Never fails as a whole: a folder that is missing (ENOENT, or ENOTDIR
// from a file in place of a parent folder) is skipped silently; one that cannot be listed adds
// could_not_inspect_sentence; a listing that fails midway adds the system error text alone and keeps the
// entries read before. A copy reached twice (the same canonical path) is listed once, at its first visit,
// unless that visit was a symbolic link and a later one is not: a link never hides the real copy.
ScanResult scan_plugin_copies(const std::vector<engine::TaggedFolder>& folders);

// The version that a bundle's metadata names: Contents/Info.plist (version_from_plist), else
// Contents/Resources/moduleinfo.json (version_from_moduleinfo); none when neither names one. Each file
// is read only when it is a regular file of at most max_version_file_bytes and valid UTF-8.
std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle);

// The text between "<string>" and "</string>" after the first CFBundleShortVersionString key, untrimmed
// (may be empty); none without the key or a "<string>" after it.
std::optional<std::string> version_from_plist(std::string_view text);

// The "Version" string of a strict JSON object; else the quoted value on the first line that begins
// (after Unicode white space) with "\"Version\"", as the line reading rules say; else none.
std::optional<std::string> version_from_moduleinfo(std::string_view text);

}  // namespace hub::cleanup
