// The signed self-update facility: the Hub's stand-in for the desktop shell's updater. It reads the
// update feed, downloads the offered file, verifies its minisign signature against the built-in
// public key, and starts the verified file as the installer, after which the process ends.
//
// The feed (at the maker's site, `/downloads/hub/latest.json`) is our own format, a JSON object:
//
//   {
//     "version": "0.3.8",                      dot-separated unsigned integers (required)
//     "notes": "What changed.",                text or null (optional)
//     "pub_date": "2025-05-01T12:00:00Z",      text or null (optional, not interpreted)
//     "platforms": {                           one member per platform (required, may be empty)
//       "linux-x86_64": {
//         "url": "https://.../ostrevan-hub-0.3.8-linux-x86_64",   HTTPS address of the installer
//         "signature": "untrusted comment: ...\n...\ntrusted comment: version:0.3.8\n...\n"
//       }
//     }
//   }
//
// `signature` is the whole text of the installer's `.minisig` file (prehashed or legacy). Its trusted
// comment is a tab-separated list of `key:value` fields that holds exactly one `version:` field,
// equal to the feed's `version`; the release tooling signs with `minisign -S -t "version:0.3.8"`.
// Because the trusted comment is covered by the global signature, an older signed installer cannot be
// replayed under a newer feed version. Unknown members are ignored; a feed without this platform's
// member offers no update; a version not greater than the running one offers none either.
//
// Threads: every member blocks on the network or the disk; call it from a worker thread, never from the
// UI or command thread. Callbacks run on the calling thread. It never runs an unverified byte, never
// keeps more than the download cap in memory, and never starts the installer through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hub::shell {

// The platform member of the feed that this build reads.
inline constexpr std::string_view update_platform_key = "linux-x86_64";

// The facility's settings, taken from the application context when an updater is built.
struct UpdaterConfig {
  // Feed addresses, tried in order until one answers with a readable feed.
  std::vector<std::string> endpoints;
  // Standard base64 of the two-line minisign public-key file.
  std::string pubkey;
  // The running version; only greater feed versions are offered.
  std::string current_version;
  std::string platform{update_platform_key};
  // The feed request as a whole, and the feed's size cap (the body is decoded).
  std::chrono::milliseconds check_timeout{30'000};
  std::uint64_t max_feed_bytes = 1024 * 1024;
  // The download: no byte for this long ends it; larger files are refused (early when the
  // Content-Length says so). There is no total time-out: a slow, steady download may take its time.
  std::chrono::milliseconds download_stall_timeout{60'000};
  std::uint64_t max_download_bytes = 256ull * 1024 * 1024;
  // A PEM file that TLS trusts besides the system store (tests); empty for none.
  std::filesystem::path extra_ca_file;
  // Where the installer's private folder is made; empty: the system temp folder.
  std::filesystem::path temp_dir;
};

// An update that a check found: what the download and the install need.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the .minisig text, checked for form but not yet verified
};

// The dot-separated unsigned integers of a version ("0.3.8" -> {0, 3, 8}); none for anything else
// (empty parts, signs, spaces, numbers beyond 64 bits, more than 16 parts).
std::optional<std::vector<std::uint64_t>> parse_update_version(std::string_view text);

// Negative, zero or positive as a is older than, equal to or newer than b; missing parts count as 0.
int compare_update_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// Reads a feed's text (the format above) for `platform`: the offer, none when the feed has no member
// for it, or a failure text for anything malformed (bad JSON, a bad version, a platform member without
// an HTTPS `url` or with a signature that is not a minisign signature). Pure; never throws for bad input.
Result<std::optional<UpdateOffer>> read_update_feed(std::string_view text, std::string_view platform);

// Whether a verified trusted comment names exactly `version` (see above). Pure.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// Called once per received chunk with its length and the length the server announced (none without a
// Content-Length). An exception thrown here ends the download and is passed on.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// What the Hub's update commands use; the real one is made by build_updater, tests may wrap it.
class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // Asks the feed: an offer newer than the running version, none, or a failure text.
  virtual Result<std::optional<UpdateOffer>> check() = 0;
  // Downloads the offer's file and verifies it; the verified bytes, or a failure text.
  virtual Result<std::string> download(const UpdateOffer& offer, const ChunkCallback& on_chunk) = 0;
  // Writes the verified bytes to a private file and starts it through installer_launcher(); the real
  // launcher then ends the process, so this returns only with a failure (or a test launcher's success).
  virtual Result<void> install(const UpdateOffer& offer, std::string_view verified) = 0;
};

// The facility over the network and the disk. Fails when there is no endpoint or the public key is
// not a minisign key.
Result<std::unique_ptr<UpdateFacility>> build_updater(UpdaterConfig config);

// The start-and-exit step of the install, behind a seam so that in-process tests record it.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Starts `argv` (argv[0] the installer's absolute path) detached from this process, then ends the
  // process with _exit(0). Returns only when the start failed (or when a test launcher says success).
  virtual Result<void> start_and_exit(const std::vector<std::string>& argv) = 0;
};

// The real launcher: posix_spawn in a new session with default signals, then _exit(0). Fails with
// "Cannot start the update installer: {system error}".
InstallerLauncher& real_installer_launcher();

// The launcher that install() uses: the real one unless a test placed another.
InstallerLauncher& installer_launcher();

// Places `launcher` as installer_launcher() for the guard's lifetime. Tests only; guards nest.
class ScopedInstallerLauncher {
 public:
  explicit ScopedInstallerLauncher(InstallerLauncher& launcher);
  ~ScopedInstallerLauncher();
  ScopedInstallerLauncher(const ScopedInstallerLauncher&) = delete;
  ScopedInstallerLauncher& operator=(const ScopedInstallerLauncher&) = delete;

 private:
  InstallerLauncher* previous_;
};

}  // namespace hub::shell
