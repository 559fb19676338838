// Bundle verification and tree copy: the two services that every road of a bundle into or out of a
// plugin folder uses. After a bundle is put in place, verify_installed_binary proves that its Windows
// executable is byte for byte the extracted one (after a removal: that the bundle is gone); the commit
// work adds the install record only when that passes. copy_dir_recursive copies a bundle tree for
// staging (in place and in the elevated helper) and for plugin cleanup's backups and restores.
// No shared state: the install worker, blocking threads of the runtime and the elevated helper may all
// call these. They never follow a folder link into another tree, and every creation goes through
// os::file_ops() so that tests can fail it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/store.h"
#include "platform/base/result.h"
#include "platform/crypto/sha256.h"

namespace hub::engine {

// One bundle to place or remove.
struct Placement {
  std::optional<std::filesystem::path> source;  // the extracted bundle folder; none for a removal
  std::filesystem::path destination;            // the "<Name>.vst3" path in the plugin folder
  // The SHA-256 of files of `source` as the extraction wrote them, by their path inside the bundle
  // ("Contents/..."); empty when not known. The protected road's manifest and verify_installed_binary
  // take them instead of reading those files again.
  std::map<std::string, std::string> source_digests{};
};

// The change that the commit work makes to installed.json: keys set (added or replaced) and keys
// removed. It is applied to the records as they are read at commit time, strictly, so that an
// unreadable installed.json fails the commit (and the placement rolls back) instead of being replaced.
struct RecordChange {
  TextMap set;
  std::vector<std::string> erase;
};

// `records` with `change` applied: erasures first, then the values set.
TextMap apply_record_change(TextMap records, const RecordChange& change);

// What is done once every bundle of an operation sits in its place: verify the placements, then record.
struct CommitWork {
  std::vector<Placement> placements;  // what verify_installed_binary checks (the runner: the same list)
  AppData app;                        // whose installed.json is changed
  RecordChange records;
  // The protected road: the helper commits only on the Hub's answer, so the operation is noted as
  // awaiting that commit before its record is saved (engine/commit_journal.h).
  bool journalled = false;
};

inline constexpr std::string_view still_exists_prefix = "Plugin still exists at ";
inline constexpr std::string_view invalid_bundle_filename_sentence = "Invalid bundle filename";
inline constexpr std::string_view executable_unreadable_prefix = "Installed executable cannot be read at ";
inline constexpr std::string_view executable_empty_sentence = "Installed executable is empty";
inline constexpr std::string_view binary_mismatch_prefix = "Installed binary verification failed at ";

// Folder of the Windows executable inside a bundle.
inline constexpr std::string_view bundle_executable_folder = "Contents/x86_64-win";

// For each placement in order, stopping at the first failure:
// - a removal (no source) passes only when nothing exists at the destination without following links
//   (a dangling link is still there): "Plugin still exists at {destination}"; a metadata error other than
//   "not found" fails with its error text and never counts as gone;
// - an install compares executable_sha256 of the source's and of the destination's executable (their
//   failures as they are); different digests: "Installed binary verification failed at {destination}".
//   When source_digests holds the source executable's digest, that digest stands for the source's read
//   (the digest of no bytes answering "Installed executable is empty"). Otherwise the source is read on
//   a thread of its own, and whatever that thread throws answers as the source's failure: "Installed
//   executable cannot be read at {source executable}: {what was thrown}".
Result<void> verify_installed_binary(const std::vector<Placement>& placements);

// <bundle>/Contents/x86_64-win/<stem>.vst3, the stem being the bundle's file name without its last
// extension (spaces kept). "Invalid bundle filename" when there is no stem or it is not valid UTF-8.
Result<std::filesystem::path> bundle_executable_path(const std::filesystem::path& bundle);

// The SHA-256 of a file read in 65,536-byte pieces. "Installed executable cannot be read at {file}:
// {error text}" when it does not open, the error text alone for a failed read, "Installed executable is
// empty" for 0 bytes.
Result<crypto::Sha256Digest> executable_sha256(const std::filesystem::path& file);

// The commit work: verify_installed_binary(work.placements), then read installed.json strictly
// (load_installed_versions_for_change), note the operation when work.journalled (note_pending_commit),
// apply work.records and save it. The first failure is its sentence; nothing is saved unless
// verification passed, the records were readable and the note, when asked for, was saved.
Result<void> perform_commit_work(const CommitWork& work);

// Copies the tree at `from` to `to`: creates `to` and any missing parents, then walks `from` in listing
// order. A folder (not a link) is copied by recursion; every other entry is copied as a file: a file
// link gives its target's contents, a folder link or any entry that is not a regular file ends the copy
// with its error (a folder link is never walked into). Files are created exclusively (never through a
// link, never over an entry) with the source's permission bits. Returns the first system error, or an
// empty error_code; what was copied before a failure stays, and `from` is never changed.
std::error_code copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hub::engine
