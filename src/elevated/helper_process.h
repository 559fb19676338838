// The elevated helper process: the helper mode of the Hub's own executable, started by the Hub's batch
// client with the helper switch, a port and a nonce. It connects back to the Hub on 127.0.0.1, says
// "hello", accepts one approved batch (a Begin), and carries out each Operation of it in the machine-wide
// VST3 folder as a small transaction: copy the new bundle beside its target under a staging name (only
// regular files, never through a link, each hashed as it is written and judged against the plan's
// manifest), move the previous copy aside, activate the new one, ask the Hub to record the result,
// then delete the previous copy or put it back.
// Threads: the helper's own thread, one connection, no lock; a staging copy writes its files on a few
// threads of its own (prestage_source), each of which catches everything. It never opens a window, never
// registers as the application and reports only through the protocol and its exit code. It trusts nothing the
// Hub sends beyond what the nonce, the approved scopes and the plan rules allow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
inline constexpr std::string_view not_committed_sentence =
    "Install record was not committed; previous installation restored";

// One bundle change of an operation: an install places `source` at `target`; a removal (no source)
// takes `target` away.
struct PlacementItem {
  std::optional<std::filesystem::path> source;
  std::filesystem::path target;
  // A copy of `source` that the preparation already made beside the target (and judged against the
  // plan while writing it); the staging step then only renames it, so the source is read once.
  std::optional<std::filesystem::path> prestaged{};
};

// The nonce argument: exactly 64 hexadecimal digits of either case.
bool is_helper_nonce(std::string_view nonce);

// The port argument: an optional "+" and one or more decimal digits up to 65,535; else none.
std::optional<std::uint16_t> parse_helper_port(std::string_view port);

// Copies `source` beside `target`, under a fresh staging name in its folder, judging it against the plan's
// `files` on the way: the staged copy's path. The source is walked once, never through a link, every
// entry judged and counted before anything is written: a link, a FIFO, socket or device, a file the plan
// does not name, one past `limits`, or a plan file that is missing means a changed source. The files of
// that list are then copied on a few threads (large ones first), each opened below the source folder one
// folder at a time, never through a link, and hashed as it is written; a file gone, replaced, resized
// or with another digest than the plan's is a changed source too. Every staged folder is 0755 and every
// file 0644, or 0755 when the source file is executable by its owner, whatever the source's modes.
// Failures: "Source bundle changed before installation", or "could not prepare <target>: <text>" with
// the error text of the earliest failing entry in the walk (the exception's text for a copier that
// caught one). However it ends, a failed copy leaves nothing behind; an exception on the calling thread
// is passed on after that.
Result<std::filesystem::path> prestage_source(const std::filesystem::path& source,
                                              const std::filesystem::path& target, const Manifest& files,
                                              const ManifestLimits& limits = {});

// Performs one prepared operation over the connection `fd`: the staging step renames each item's
// prestaged copy to the transaction's stage name (which must hold no link below `system_folder`, from
// resolve_ancestors), then the swap, the commit exchange (only a "commit" with the helper's nonce keeps
// the change; any other answer fails with "Install record was not committed; previous installation
// restored"; an I/O failure with its sentence), then deletes the backups (warnings "Old backup retained
// at ...") or rolls back with the placement transaction's sentences. Every staged copy still in place
// when it ends, thrown or returned, is deleted. Returns the operation's warnings or its error sentence.
Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, int fd,
                                             std::string_view nonce,
                                             const std::filesystem::path& system_folder);

// The whole life of the helper: checks the arguments ("Invalid installer handshake" first, then "Invalid
// installer port"), connects to 127.0.0.1:<port>, looks up the machine-wide folder (its ancestors resolved
// once, so that links are refused only at and below it), sends "hello", reads and checks the Begin, sends
// "ready", then serves one Operation per approved scope (each answered by "done", or by "rejected" after
// which it ends) until every scope is used (success) or the batch ends with a failure. The error sentence of
// a failed run is the caller's to drop.
Result<void> run_helper(std::string_view port, std::string_view nonce, const ProtocolTimeouts& timeouts = {});

}  // namespace hub::elevated
