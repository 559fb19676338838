// The rules that decide what an elevated operation may do: the scope list of a Begin, one Plan, and the
// no-links walk of a path. The Hub applies them before it asks for approval and before each operation;
// the helper applies them again to everything it receives, because it acts with more rights than the
// process that sent it.
// Threads: plain functions of their inputs (and, for check_no_links, the disk); any thread.
// It must never change anything on disk, never follow a link but one only root could have made, and
// never let a plan name a source outside a plain local path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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
inline constexpr std::string_view foreign_owner_sentence =
    "Installer paths owned by another user are not allowed";
inline constexpr std::string_view open_to_others_sentence =
    "Installer paths that other users may change are not allowed";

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

// The path from "/" down, read without resolving any name before it is judged (os::status_from_root
// under os::source_path_rules): a link is followed only where the folder holding it is owned by root and
// writable by no one else (a distribution's /home -> /var/home), any other link answers "Linked installer
// paths are not allowed"; a folder of the way owned by neither root nor the invoking user "Installer
// paths owned by another user are not allowed"; a FIFO, socket or device "Reparse points are not allowed
// in system installs"; any other failure to read an entry its error text. A name that does not exist
// ends the walk: the rest is not there yet. A mount point is a plain folder.
Result<void> check_no_links(const std::filesystem::path& path);

// check_no_links for the way to the machine-wide folder, held to the rules the helper opens it by
// (os::installer_path_rules): also no folder of the way that others may change ("Installer paths that
// other users may change are not allowed"), unless it has the sticky bit.
Result<void> check_system_folder(const std::filesystem::path& folder);

// The sentence for an error of a walk from "/" under the installer's rules (os::open_folder_from_root):
// a link for ELOOP, the rule's own sentence for a refused folder, else the error text.
std::string path_error_text(const std::error_code& error);

}  // namespace hub::elevated
