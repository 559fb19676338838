// The elevated helper process: the helper mode of the Hub's own executable, started by the Hub's batch
// client with the helper switch and the path of the Hub's socket, the nonce waiting as one line on its
// standard input with the Hub's Wine prefix and temp folder after it. It connects back to the Hub's socket
// (never through a link), takes the peer only when the kernel names the invoking user for it (root only
// for a helper that root itself started), says "hello", accepts one approved batch (a Begin), and
// carries out each Operation of it in the machine-wide VST3 folder as a small transaction: copy the new
// bundle beside its target under a staging name (only regular files, never through a link, each hashed as it
// is written and judged against the plan's manifest), move the previous copy aside, activate the new one, ask
// the Hub to record the result, then delete the previous copy or put it back. Each operation opens the
// machine-wide folder once, name by name from "/" following only links that root alone could have made, and
// makes, writes, renames and deletes only relative to that descriptor and the ones opened from it: nothing
// the user does to the names above it afterwards can send root elsewhere. Each operation claims that folder
// (engine::claim_plugin_folder) before it looks at anything in it, settles what a kill left there, and
// holds the claim until its last hidden copy is gone, so another batch there, of another user or Hub,
// waits for it. Threads: the helper's own thread, one connection; a staging copy writes its files on a
// few threads of its own (prestage_source),
// each of which catches everything. It never opens a window, never registers as the application and reports
// only through the protocol and its exit code. It trusts nothing the Hub sends beyond what the nonce, the
// approved scopes and the plan rules allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elevated/manifest.h"
#include "elevated/protocol.h"
#include "engine/placement.h"
#include "platform/base/result.h"
#include "platform/os/file_ops.h"

namespace hub::elevated {

inline constexpr std::string_view invalid_handshake_sentence = "Invalid installer handshake";
inline constexpr std::string_view invalid_port_sentence = "Invalid installer port";
inline constexpr std::string_view foreign_peer_sentence = "Installer connection belongs to another user";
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

// The most folders a source may hold below its own: no archive the Hub accepts has more entries.
inline constexpr std::size_t max_staged_folders = max_bundle_folders;

// One bundle change of an operation: an install places `source` at `target`; a removal (no source)
// takes `target` away. Every step on it names an entry of `folder`; `target` is for the sentences.
struct PlacementItem {
  std::optional<std::filesystem::path> source;
  std::filesystem::path target;
  // The open folder that holds the target, opened without a link from the machine-wide folder.
  std::shared_ptr<const os::File> folder;
  // The name in `folder` of a copy of `source` that the preparation already made beside the target (and
  // judged against the plan while writing it); the staging step then only renames it, so the source is
  // read once.
  std::optional<std::string> prestaged{};
};

// The nonce: exactly 64 hexadecimal digits of either case.
bool is_helper_nonce(std::string_view nonce);

// What the Hub hands the helper on its standard input: the nonce, and the values of the variables that
// pkexec clears (os::wine_prefix_variable, os::temp_folder_variable); none where the helper's own
// environment is to hold.
struct HelperInput {
  std::string nonce;
  std::optional<std::string> wine_prefix;
  std::optional<std::string> temp_folder;
};

// The helper's standard input on the descriptor `fd`, read one byte at a time, all of it within
// `within`: a nonce line that is_helper_nonce accepts, then at most one `WINEPREFIX=<value>` and one
// `TMPDIR=<value>` line, in either order, then the end of the input. "Invalid installer handshake" for a
// nonce line that is short, long or not hexadecimal; for any other line (another name, no "=", an empty
// value, a NUL byte, more than os::max_helper_input_line bytes, a name given twice); for a last line
// without its line feed; and for an input that fails or has not ended within `within`.
Result<HelperInput> read_helper_input(int fd, std::chrono::milliseconds within);

// The socket argument: an absolute path with a file name (the Hub's socket in its folder); else none.
std::optional<std::filesystem::path> parse_helper_socket(std::string_view socket);

// Copies `source` into the open folder `folder`, beside its entry `name` (the target), under a fresh
// staging name, judging it against the plan's `files` on the way: the staged copy's name in `folder`.
// The source is walked once, never through a link, every entry judged and counted before anything is
// written, each entry kept as its folder and its name: a link, a FIFO, socket or device, a file the plan
// does not name, one past `limits`, or a plan file that is missing means a changed source; more than
// max_staged_folders folders below the source "Bundle exceeds system installer limits", told as soon as
// the walk meets one more. The folders are made from their parents' descriptors, so no depth meets a
// limit of path length. The files of that list are then copied on a few threads (large ones first), each
// opened below the source folder one folder at a time, never through a link, and hashed as it is
// written; a file gone, replaced (by a special file too), resized or with another digest than the plan's
// is a changed source. Every staged folder is 0755 and every file 0644, or 0755 when the source file is
// executable by its owner, whatever the source's modes.
// Failures: "Source bundle changed before installation", "Bundle exceeds system installer limits", or
// "could not prepare <target>: <text>. Previous installation preserved." with the error text of the
// earliest failing entry in the walk (the exception's text for a copier that caught one). However it
// ends, a failed copy leaves nothing behind; an exception on the calling thread is passed on after that.
// The source is the open folder `source`: its walk and its copy go through that descriptor, each folder
// below it opened from its parent's with O_NOFOLLOW|O_DIRECTORY; an entry owned by neither root nor the
// invoking user answers "Installer paths owned by another user are not allowed".
Result<std::string> prestage_source(const os::File& source, const os::File& folder, const std::string& name,
                                    const Manifest& files, const ManifestLimits& limits = {});
// The same with the source folder opened once from "/" under the installer's rules
// (os::source_path_rules; a refusal answers with check_no_links' sentences).
Result<std::string> prestage_source(const std::filesystem::path& source, const os::File& folder,
                                    const std::string& name, const Manifest& files,
                                    const ManifestLimits& limits = {});

// Performs one prepared operation over the connection `fd`, every step relative to the items' folders:
// the staging step renames each item's prestaged copy to the transaction's stage name (which must be a
// folder, not a link), then the swap, the commit exchange (only a "commit" with the helper's nonce keeps
// the change; any other answer fails with "Install record was not committed; previous installation
// restored"; an I/O failure with its sentence), then deletes the backups (warnings "Old backup retained
// at ...") or rolls back with the placement transaction's sentences; a throw at any step ends the same
// way, with its text. Every staged copy still in place when it ends is deleted. Returns the operation's
// warnings or its error sentence.
Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, int fd,
                                             std::string_view nonce);

// The whole life of the helper: checks the nonce ("Invalid installer handshake") and then the socket
// argument ("Invalid installer port"), opens the socket's folder once from "/" under the source rules
// (os::source_path_rules) and connects to the socket in it, never through a link (the I/O error's text),
// requires that the kernel names the invoking user as the peer (os::invoking_user: the user that pkexec
// named, so a helper started through pkexec never speaks to a root service; root only for a helper that
// root started itself), else foreign_peer_sentence with nothing sent (the credentials' error text when
// they cannot be read), looks up the machine-wide folder, sends "hello", reads
// and checks the Begin, sends "ready", then serves one Operation per approved scope (each answered by
// "done", or by "rejected" after which it ends) until every scope is used (success) or the batch ends with
// a failure. Each operation opens the machine-wide folder anew, once, from "/" under the installer's rules
// (no link but one only root could have made, only folders of root or the invoking user that others
// cannot change), claims it (waiting for another batch's operation there; "Another installation is
// changing {folder}. Try again once it has finished." when it waits too long) and settles what a kill left
// there; whatever an operation throws is its "done" sentence. The error
// sentence of a failed run is the caller's to drop.
Result<void> run_helper(std::string_view socket, std::string_view nonce,
                        const ProtocolTimeouts& timeouts = {});

// The helper as the process entry runs it: its standard input from the descriptor `input` within
// `timeouts.helper_nonce` (read_helper_input), the values it holds set in the process's environment (so
// the machine-wide folder comes from the Hub's Wine prefix, and the temp folder is the Hub's; a value
// that cannot be set answers with its error text), then run_helper. It changes the environment: call it
// before any other thread of the process starts.
Result<void> run_helper_with_input(std::string_view socket, int input, const ProtocolTimeouts& timeouts = {});

}  // namespace hub::elevated
