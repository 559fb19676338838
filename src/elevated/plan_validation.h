// The rules that decide what an elevated operation may do: the scope list of a Begin, one Plan, and the
// no-links walk of a path. The Hub applies them before it asks for approval and before each operation;
// the helper applies them again to everything it receives, because it acts with more rights than the
// process that sent it.
// Threads: plain functions of their inputs (and, for check_no_links, the disk); any thread.
// It must never change anything on disk, never follow a link, and never let a plan name a source
// outside a plain local path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "elevated/protocol.h"
#include "platform/base/result.h"

namespace hub::elevated {

inline constexpr std::size_t max_batch_scopes = 22;

inline constexpr std::string_view invalid_batch_size_sentence = "Invalid installer batch size";
inline constexpr std::string_view invalid_batch_scope_sentence = "Invalid installer batch scope";
inline constexpr std::string_view invalid_restore_sentence = "Invalid restore operation";
inline constexpr std::string_view invalid_migration_sentence = "Invalid legacy migration";
inline constexpr std::string_view unknown_product_sentence = "Unknown system-install product";
inline constexpr std::string_view unexpected_uninstall_payload_sentence = "Unexpected uninstall payload";
inline constexpr std::string_view local_sources_only_sentence = "Only local drive sources are allowed";
inline constexpr std::string_view unexpected_source_sentence = "Unexpected source bundle";
inline constexpr std::string_view missing_executable_sentence = "Missing validated VST3 executable";
inline constexpr std::string_view invalid_manifest_sentence = "Invalid bundle manifest";
inline constexpr std::string_view linked_path_sentence = "Linked installer paths are not allowed";
inline constexpr std::string_view special_file_sentence = "Reparse points are not allowed in system installs";

// The manifest key of a product's executable: "Contents/x86_64-win/" followed by its bundle name.
std::string executable_manifest_key(std::string_view slug);

// 1 to 22 scopes ("Invalid installer batch size"), each with a known slug, no slug twice, migrate_legacy
// only with install and vendor_folder, require_absent only with install ("Invalid installer batch
// scope" for the whole list).
Result<void> validate_batch_scopes(const std::vector<Scope>& scopes);

// One plan, first failure answering, reading nothing from disk: restore and migration flags need a
// source; a known slug; a removal carries no files; a source is an absolute local path (a single
// leading "/", not under /proc, /dev or /sys, no NUL byte) named exactly as the product's bundle; the
// manifest holds the executable's key and at most 10,000 entries, each a sound relative key and a
// 64-digit hexadecimal digest.
Result<void> validate_install_plan(const Plan& plan);

// The path, then each parent up to and including `top`, read without following links: an entry that
// does not exist is passed over; a symbolic link answers "Linked installer paths are not allowed"; a
// FIFO, socket or device "Reparse points are not allowed in system installs"; any other failure to read
// an entry its error text. A mount point is a plain folder. The ancestors of `top` are not looked at
// (pass a folder from resolve_ancestors); a path that does not lie below `top` is walked up to "/".
// Reads through os::file_ops().status.
Result<void> check_no_links(const std::filesystem::path& path, const std::filesystem::path& top = "/");

// `folder` with every ancestor resolved to the place it leads to (links among them followed, "." and
// ".." gone) and its own name kept, so that a link at the folder itself is still seen. Missing ancestors
// are kept as written. Failure: the error text of the resolution.
// NOTE: the machine-wide folder lies inside the user's Wine prefix, whose ancestors may be links the user
// set up (a prefix on another disk, a linked home). The helper resolves them once per operation and then
// opens the result name by name without following a link, so a link put there afterwards is refused.
Result<std::filesystem::path> resolve_ancestors(const std::filesystem::path& folder);

}  // namespace hub::elevated
