// Bundle manifests: the SHA-256 of every regular file of a bundle folder, keyed by its relative path.
// The Hub sends one with every placing plan; the helper rebuilds it from the source, from its staged
// copy and from every copy it replaces, and acts only when they agree.
// Threads: a plain function of the disk; any thread; may take long on a large bundle (blocking work).
// It must never follow a link, never open anything but a regular file, and never read a file before
// the limits have been checked against the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "elevated/protocol.h"
#include "platform/base/result.h"
#include "platform/os/file_ops.h"

namespace hub::elevated {

inline constexpr std::size_t max_manifest_files = 10'000;
inline constexpr std::uint64_t max_manifest_bytes = 1'073'741'824;

inline constexpr std::string_view bundle_too_large_sentence = "Bundle too large";
inline constexpr std::string_view installer_limits_sentence = "Bundle exceeds system installer limits";
inline constexpr std::string_view unsupported_filename_sentence = "Unsupported bundle filename";
inline constexpr std::string_view bundle_changed_sentence = "Bundle changed while it was checked";
// A file whose hashing threw (out of memory, say): this prefix, its key, ": " and the exception's text.
inline constexpr std::string_view check_failed_prefix = "Could not check the bundle file ";

// The limits of one manifest; the defaults are the installer's, tests pass small ones.
struct ManifestLimits {
  std::size_t max_files = max_manifest_files;
  std::uint64_t max_bytes = max_manifest_bytes;
};

// The most folders below its root that a bundle the installer takes may hold.
inline constexpr std::size_t max_bundle_folders = 10'000;

// The most entries a walk of a bundle takes: its root, and its folders and files at their limits. A
// folder whose listing would go past them answers "Bundle exceeds system installer limits" without being
// listed whole, so a walk's memory stays within these limits whatever a folder's width.
std::size_t max_bundle_entries(const ManifestLimits& limits);

// The manifest of the bundle folder `root`: check_no_links on the root, and on every entry itself (its
// sentences); a listed link "Unsupported bundle member"; more than `max_files` files or
// `max_bytes` bytes "Bundle exceeds system installer limits" (tested before the file is read; "Bundle too
// large" if the total overflows); a relative path that is not UTF-8 or holds a "\" in a name "Unsupported
// bundle filename" (on Linux `a\b` and `a/b` name different files, so nothing is rewritten); a listing,
// open or read failure its error text. Empty folders add nothing. A file whose digest `known` holds (by
// its path in the manifest) is not read: the manifest takes that digest, so it says what was written
// there, and a copy of a file changed since no longer matches it.
Result<Manifest> bundle_manifest(const std::filesystem::path& root, const ManifestLimits& limits = {},
                                 const Manifest& known = {});

// bundle_manifest's refusals alone, for a copy whose digests nobody needs (one about to be replaced or
// removed), for the folder `name` of the open folder `folder`, judged through descriptors alone, the way
// root judges such a copy: every folder is opened from its parent's
// descriptor and every file from its folder's (O_NOFOLLOW|O_NONBLOCK, its kind, owner and size checked
// on the open descriptor), and no path is built for a system call, so no depth meets a limit. Every
// entry must be owned by root or the invoking user (os::invoking_user), else "Installer paths owned by
// another user are not allowed". A file is read to the size its listing gave and no further: one that
// grew, shrank or changed kind since answers "Bundle changed while it was checked" (or, turned into a
// special file, "Reparse points are not allowed in system installs").
Result<void> bundle_manifest_refusals_at(const os::File& folder, const std::string& name,
                                         const ManifestLimits& limits = {});

}  // namespace hub::elevated
