// The bundle fingerprint: one SHA-256 over a sorted, depth-first walk of a bundle's whole tree (every
// node's relative path, kind, size and contents), so that two copies holding the same tree have the
// same text wherever they lie and under whatever name. The cleanup scan compares copies with it;
// quarantine, restore and the elevated installer's commit checks re-check copies with it.
// Threads: runs on the caller's thread and may take long (blocking work); several may run at once.
// It must never change anything on disk, never follow a link, and never open anything but a regular
// file; the stream format is exact to the byte, since fingerprints are stored and compared as texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/crypto/sha256.h"
#include "platform/os/tree_walk.h"

namespace hub::cleanup {

inline constexpr std::uint64_t max_fingerprint_nodes = 20'000;
inline constexpr std::uint64_t max_fingerprint_bytes = 2'147'483'648;
// The relative path texts that one walk writes into its stream, all nodes together: every node's path is
// hashed whole, so a deep tree of long names costs its depth times their length. This bounds that cost
// near the time of a flat copy of as many files, yet lets a chain of one-letter folders as deep as the
// node limit pass (some 400 MB).
inline constexpr std::uint64_t max_fingerprint_path_bytes = 536'870'912;

inline constexpr std::string_view symbolic_link_sentence = "Contains a symbolic link; review manually.";
inline constexpr std::string_view too_many_files_sentence = "Too many files to inspect safely.";
inline constexpr std::string_view inspection_limit_sentence = "Bundle exceeds the inspection limit.";
inline constexpr std::string_view bundle_too_large_sentence = "Bundle too large";
// A tree whose path texts add up to more than max_fingerprint_path_bytes: within the node limit its paths
// then average over 26,000 bytes, near the longest path that a plugin's Windows host can open (32,767
// characters).
inline constexpr std::string_view long_paths_sentence =
    "Contains paths too long to inspect safely; review manually.";
// FIFOs, sockets and devices have no place in a bundle, and reading one could block or never end.
inline constexpr std::string_view special_file_sentence = "Contains a special file; review manually.";
// Names are joined with "\" in the stream: a name holding one would make two trees indistinguishable.
inline constexpr std::string_view backslash_name_sentence =
    "Contains a file name with a backslash; review manually.";
// A name that is not UTF-8 cannot enter the stream as it is, and any repair would give two different
// names one text (and two different trees one fingerprint).
inline constexpr std::string_view non_utf8_name_sentence =
    "Contains a file name that is not valid UTF-8; review manually.";

// The limits of one walk; the defaults are the cleanup's, tests pass small ones.
struct FingerprintLimits {
  std::uint64_t max_nodes = max_fingerprint_nodes;            // nodes per walk, the root included
  std::uint64_t max_bytes = max_fingerprint_bytes;            // file sizes per walk; folders add nothing
  std::uint64_t max_path_bytes = max_fingerprint_path_bytes;  // relative path texts per walk
  // Folders the walk keeps open at once; it holds one descriptor more while it lists a folder and one
  // while it reads a file.
  std::size_t max_open_folders = os::max_open_folders;
};

// The state of one walk, fresh for each fingerprint and shared by all its nodes.
struct FingerprintWalk {
  crypto::Sha256 sha;
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t path_bytes = 0;  // the relative path texts written so far
};

// The fingerprint of the bundle at `bundle` (a folder or a single file): 64 lower-case hexadecimal
// digits, or the first failure: a link anywhere (the bundle itself included) "Contains a symbolic link;
// review manually."; a FIFO, socket or device "Contains a special file; review manually."; more nodes
// than the limit "Too many files to inspect safely." (a folder with more entries than the walk may still
// take is not listed whole); relative path texts adding up to more than their limit "Contains paths too
// long to inspect safely; review manually."; a name below the bundle holding a "\" "Contains a file
// name with a backslash; review manually."; one that is not valid UTF-8 "Contains a file name that is not
// valid UTF-8; review manually."; more bytes "Bundle exceeds the inspection limit."
// ("Bundle too large" if the total overflows); a failed metadata read, listing, open or read its error
// text (os::io_error_text). No partial value.
Result<std::string> bundle_fingerprint(const std::filesystem::path& bundle,
                                       const FingerprintLimits& limits = {});

// Checks that the bundle still fingerprints as `expected`: the fingerprint's own failure, or `mismatch`
// when it differs. The commit checks of quarantine, restore and the elevated installer share it.
Result<void> fingerprint_matches(const std::filesystem::path& bundle, std::string_view expected,
                                 std::string_view mismatch);

// Adds the records of `node` and everything below it to `walk`, paths taken relative to `root`; the
// first failure as above. bundle_fingerprint is this with root = node = the bundle, then the digest.
Result<void> fingerprint_tree_node(const std::filesystem::path& root, const std::filesystem::path& node,
                                   FingerprintWalk& walk, const FingerprintLimits& limits = {});

}  // namespace hub::cleanup
