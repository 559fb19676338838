// The elevated helper process: the helper mode of the Hub's own executable, started by the Hub's batch
// client with the helper switch, a port and a nonce. It connects back to the Hub on 127.0.0.1, says
// "hello", accepts one approved batch (a Begin), and carries out each Operation of it in the machine-wide
// VST3 folder as a small transaction: copy the new bundle beside its target under a staging name (only
// regular files, never through a link, each hashed as it is written), verify the staged copy against the
// plan's manifest, move the previous copy aside, activate the new one, ask the Hub to record the result,
// then delete the previous copy or put it back.
// Threads: the helper's own thread, one connection, no lock; a staging copy writes its files on a few
// threads of its own (HashingCopy). It never opens a window, never registers
// as the application and reports only through the protocol and its exit code. It trusts nothing the Hub
// sends beyond what the nonce, the approved scopes and the plan rules allow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "elevated/manifest.h"
#include "elevated/protocol.h"
#include "engine/placement.h"
#include "platform/base/result.h"

namespace hub::elevated {

inline constexpr std::string_view invalid_handshake_sentence = "Invalid installer handshake";
inline constexpr std::string_view invalid_port_sentence = "Invalid installer port";
inline constexpr std::string_view no_system_folder_sentence = "Cannot locate Windows system VST3 folder";
inline constexpr std::string_view invalid_batch_handshake_sentence = "Invalid installer batch handshake";
inline constexpr std::string_view batch_expired_sentence = "Installer batch expired";
inline constexpr std::string_view invalid_operation_handshake_sentence =
    "Invalid installer operation handshake";
inline constexpr std::string_view outside_batch_sentence =
    "Operation is outside this approved install batch or was already used";
inline constexpr std::string_view restore_target_exists_sentence =
    "A plugin now exists at the original path. It will not be overwritten.";
inline constexpr std::string_view source_changed_sentence = "Source bundle changed before installation";
inline constexpr std::string_view locations_changed_sentence =
    "Plugin locations changed. Refresh before migrating.";
inline constexpr std::string_view staged_integrity_sentence =
    "Staged system bundle failed integrity verification";
inline constexpr std::string_view not_committed_sentence =
    "Install record was not committed; previous installation restored";

// One bundle change of an operation: an install places `source` at `target`; a removal (no source)
// takes `target` away.
struct PlacementItem {
  std::optional<std::filesystem::path> source;
  std::filesystem::path target;
  // A copy of `source` that the preparation already made beside the target (and checked against the
  // plan while writing it); the staging step then only renames it, so the source is read once.
  std::optional<std::filesystem::path> prestaged{};
};

// The nonce argument: exactly 64 hexadecimal digits of either case.
bool is_helper_nonce(std::string_view nonce);

// The port argument: an optional "+" and one or more decimal digits up to 65,535; else none.
std::optional<std::uint16_t> parse_helper_port(std::string_view port);

// The staging copy of the helper. Copies a bundle tree without ever following a link (every folder and
// file is opened relative to its parent with O_NOFOLLOW), copies only folders and regular files (a link
// ends the copy with ELOOP; a FIFO, socket or device with ENOTSUP, and none is ever opened), keeps no
// set-id bits, stops past the manifest limits (EFBIG), and records the SHA-256 of every file as it
// writes it, so the check of the staged copy judges exactly the bytes that were written.
// The walk runs on the calling thread and the files are written on a few threads of the copy's own; the
// error is always the one a copy in walk order would meet first (the earliest failing entry), and after
// a failure nothing later in the walk is started and the copies of later files stop. What was written
// stays for the caller to remove.
class HashingCopy {
 public:
  explicit HashingCopy(ManifestLimits limits = {}) : limits_(limits) {}
  // Copies `from` to `to` (created with any missing parents) through os::file_ops(); the first error.
  std::error_code operator()(const std::filesystem::path& from, const std::filesystem::path& to);
  // The manifest of what was written to `to`; none when no copy to `to` completed.
  std::optional<Manifest> written(const std::filesystem::path& to) const;
  // Renames a finished copy from `from` to `to` (never over an entry) and keeps its manifest.
  std::error_code move_copy(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  ManifestLimits limits_;
  std::map<std::filesystem::path, Manifest> written_;
};

// Copies `source` with `copy` beside `target`, under a fresh staging name in its folder, and checks what
// was written against `files`: the staged copy's path; else nothing of it is left and the sentence is
// "Source bundle changed before installation" (the source no longer matches the plan, holds a link or a
// special file, or passed the limits) or "Could not prepare <target>: <error text>" (any other failure).
Result<std::filesystem::path> prestage_source(const std::filesystem::path& source,
                                              const std::filesystem::path& target, const Manifest& files,
                                              HashingCopy& copy);

// Performs one prepared operation over the connection `fd`: staging with HashingCopy and the check of
// the staged copy ("Staged system bundle failed integrity verification"), the swap, the commit exchange
// (only a "commit" with the helper's nonce keeps the change; any other answer fails with "Install record
// was not committed; previous installation restored"; an I/O failure with its sentence), then deletes
// the backups (warnings "Old backup retained at ...") or rolls back with the placement transaction's
// sentences. `copy` holds the manifests of the items' prestaged copies. A prestaged copy that was not
// used is deleted. Links are refused at and below `system_folder` (from resolve_ancestors). Returns the
// operation's warnings or its error sentence.
Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, const Plan& plan,
                                             int fd, std::string_view nonce, HashingCopy& copy,
                                             const std::filesystem::path& system_folder);

// The whole life of the helper: checks the arguments ("Invalid installer handshake" first, then "Invalid
// installer port"), connects to 127.0.0.1:<port>, looks up the machine-wide folder (its ancestors resolved
// once, so that links are refused only at and below it), sends "hello", reads and checks the Begin, sends
// "ready", then serves one Operation per approved scope (each answered by "done", or by "rejected" after
// which it ends) until every scope is used (success) or the batch ends with a failure. The error sentence of
// a failed run is the caller's to drop.
Result<void> run_helper(std::string_view port, std::string_view nonce, const ProtocolTimeouts& timeouts = {});

}  // namespace hub::elevated
