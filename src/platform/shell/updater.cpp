/*
 * Finds, downloads, verifies and starts a new release of the program. An `UpdateOffer` carries
 * everything from one step to the next: `check()` fills it from the first feed that can be read,
 * `download()` fetches its address and returns the bytes once the signature and signed version
 * match, and `install()` writes those bytes to disk and hands the path to the current launcher.
 * `install()` does no verification of its own, so it must be given what `download()` returned. The
 * one piece of changeable global state is the placed launcher; the updater's settings and key stay
 * as they were built.
 */
#include "platform/shell/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "platform/crypto/minisign.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"
#include "platform/net/http_client.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"

// POSIX leaves this declaration to the program; the launcher passes it on so that the installer
// gets our environment.
extern char** environ;

namespace hub::shell {
namespace {

// Bounds how far a feed's version text can grow the parsed list: 16 parts pass, a 17th makes the
// text invalid.
constexpr std::size_t max_version_parts = 16;

std::string io_text(int number) { return os::io_error_text(number); }

// The platform member: an HTTPS address and a signature in minisign's form.
Result<UpdateOffer> read_platform_entry(const json::Value& value) {
  json::ObjectReader in(value);
  UpdateOffer offer;
  offer.url = in.text("url");
  offer.signature = in.text("signature");
  // The reads above return plain strings, so a missing or mistyped member shows up only here; look
  // at the fields after this.
  if (auto done = in.finish(); !done) return done.failure();
  if (!offer.url.starts_with("https://")) return fail("`url` must be an HTTPS address");
  // Only the form is checked and the parsed value is dropped, so a garbled signature fails during
  // the check and not after a long download. `download()` parses the text again.
  if (auto parsed = crypto::parse_minisign_signature(offer.signature); !parsed) {
    return fail("`signature`: " + parsed.error());
  }
  return offer;
}

class NetworkUpdater final : public UpdateFacility {
 public:
  NetworkUpdater(UpdaterConfig config, crypto::MinisignPublicKey key)
      : config_(std::move(config)), key_(key) {}

  Result<std::optional<UpdateOffer>> check() override {
    std::string last_error = "no feed address";
    // A readable feed that offers nothing also counts as an answer and ends the loop. With two
    // addresses, the second is asked only if the first failed, and when both fail the caller sees
    // the second one's error.
    for (const auto& endpoint : config_.endpoints) {
      auto found = check_one(endpoint);
      if (found) return found;
      last_error = found.error();
    }
    return fail(last_error);
  }

  Result<std::string> download(const UpdateOffer& offer, const ChunkCallback& on_chunk) override {
    net::Options options;
    options.total_timeout = std::chrono::milliseconds(0);
    options.stall_timeout = config_.download_stall_timeout;
    // The signature is checked over exactly the bytes received, so the body must stay as the
    // server sent it.
    options.decode_content = false;
    options.max_body_bytes = config_.max_download_bytes;
    options.extra_ca_file = config_.extra_ca_file;
    // An error status is refused before its body, so no progress is reported for an error page.
    options.on_headers = [](const net::ResponseHead& head) -> Result<void> {
      if (head.status != 200) return fail("the server answered with status " + std::to_string(head.status));
      return ok();
    };
    std::uint64_t reported = 0;
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      // The client reports a running total while our callback wants increments: totals of 1000,
      // 1000 and 2500 become chunks of 1000 and 1500, and the repeated total is dropped.
      if (received <= reported) return;
      const std::uint64_t chunk = received - reported;
      reported = received;
      if (on_chunk) on_chunk(chunk, total);
    };
    net::Request request;
    request.url = offer.url;
    auto response = net::fetch(request, options);
    if (!response) return fail(response.error());
    std::string bytes = std::move(response.value().body);

    auto signature = crypto::parse_minisign_signature(offer.signature);
    if (!signature) return signature.failure();
    auto comment = crypto::minisign_verify(key_, *signature, bytes);
    if (!comment) return comment.failure();
    // The signature proves who signed the file, not that it is the release on offer. The comment
    // compared here is the one that `minisign_verify` returned, not text taken from the feed
    // unchecked.
    if (!trusted_comment_names_version(*comment, offer.version)) {
      return fail("the signed version does not match the offered version");
    }
    return bytes;
  }

  Result<void> install(const UpdateOffer& offer, std::string_view verified) override {
    const std::filesystem::path base = config_.temp_dir.empty() ? os::temp_dir() : config_.temp_dir;
    // mkdtemp makes a new folder with mode 0700: nobody else can place or swap a file in it.
    std::string folder_template = (base / "ostrevan-hub-update-XXXXXX").native();
    // The six X's are overwritten in this buffer, so the string holds the real folder name only
    // after the call.
    if (::mkdtemp(folder_template.data()) == nullptr) {
      return fail("Cannot create the update folder: " + io_text(errno));
    }
    const std::filesystem::path folder = folder_template;
    // An offer from `check()` has a version of digits and dots only, so the name stays a single
    // path component.
    const std::filesystem::path file = folder / ("ostrevan-hub-setup-" + offer.version);

    auto written = write_private_file(file, verified);
    if (written) {
      // Linux refuses to run a file that is still open for writing, so it was closed above.
      written = installer_launcher().start_and_exit({file.native()});
    }
    // Reached with a failure from either the write or the start. The file goes first because
    // `rmdir` removes only an empty folder. After a success both stay, since the installer runs
    // from there.
    if (!written) {
      ::unlink(file.c_str());
      ::rmdir(folder.c_str());
    }
    return written;
  }

 private:
  Result<std::optional<UpdateOffer>> check_one(const std::string& endpoint) const {
    net::Options options;
    options.total_timeout = config_.check_timeout;
    options.decode_content = true;
    options.max_body_bytes = config_.max_feed_bytes;
    options.extra_ca_file = config_.extra_ca_file;
    net::Request request;
    request.url = endpoint;
    auto response = net::fetch(request, options);
    if (!response) return fail(response.error());
    if (response->status != 200)
      return fail("the feed answered with status " + std::to_string(response->status));
    auto offer = read_update_feed(response->body, config_.platform);
    if (!offer) return offer.failure();
    // No member for this platform: the empty offer is passed on as a success, before the version
    // is dereferenced.
    if (!offer->has_value()) return offer;
    // `read_update_feed` has already refused a feed whose version does not parse, so this one has
    // a value. The running version comes from the settings and is tested here for the first time.
    const auto offered = parse_update_version((*offer)->version);
    const auto running = parse_update_version(config_.current_version);
    if (!running) return fail("the running version is not a version");
    if (compare_update_versions(*offered, *running) <= 0) return std::optional<UpdateOffer>();
    return offer;
  }

  static Result<void> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    // `O_EXCL` makes the open fail if the name exists in any form, a symbolic link included, and
    // `O_CLOEXEC` keeps the descriptor out of started programs.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail("Cannot create the update installer: " + io_text(errno));
    // The umask could have taken the owner's execute bit.
    int error = ::fchmod(fd, 0700) == 0 ? 0 : errno;
    // `write` may take only part of the data, so the view shrinks by what was taken until it is
    // empty; an interrupted call is repeated.
    while (error == 0 && !bytes.empty()) {
      const ssize_t count = ::write(fd, bytes.data(), bytes.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    // Some file systems report a failed write only on close. An earlier error is kept because it
    // names the first cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail("Cannot write the update installer: " + io_text(error));
    return ok();
  }

  UpdaterConfig config_;
  crypto::MinisignPublicKey key_;
};

class RealLauncher final : public InstallerLauncher {
 public:
  Result<void> start_and_exit(const std::vector<std::string>& argv) override {
    if (argv.empty()) return fail("Cannot start the update installer: no program");
    // These point into the strings of `argv` without copying, and the list must end with a null
    // pointer for `posix_spawn`.
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, default signal handling and no blocked signals: the installer must not
    // inherit what the shell set up for its loop, nor end with our terminal.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default set stored above take effect only through their flags.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Returns the error number itself and leaves `errno` out of it. There is no search through
    // PATH, so `argv[0]` must be a path.
    const int status = ::posix_spawn(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return fail("Cannot start the update installer: " + io_text(status));
    // NOTE: no exit request and no destructors: the installer replaces this copy, and nothing of the
    // Hub may run on after it has started.
    ::_exit(0);
  }
};

// Null stands for the real launcher. The pointer does not own its target.
std::atomic<InstallerLauncher*> placed_launcher{nullptr};

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_update_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Catches empty text, "1..2" and the empty rest after the last dot of "1.".
    if (part.empty() || parts.size() == max_version_parts) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // `from_chars` stops at the first character that is no digit, so "8-beta" parses 8 but leaves
    // `end` short and is refused.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(number);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

int compare_update_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const std::size_t count = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Parts compare as numbers and missing ones as 0, so 0.10 is newer than 0.9, and 1.2 equals
    // 1.2.0.
    const std::uint64_t left = i < a.size() ? a[i] : 0;
    const std::uint64_t right = i < b.size() ? b[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

Result<std::optional<UpdateOffer>> read_update_feed(std::string_view text, std::string_view platform) {
  auto document = json::parse(text);
  if (!document) return fail("the feed is not JSON: " + document.error());
  json::ObjectReader in(*document);
  std::string version = in.text("version");
  auto notes = in.optional_text("notes");
  auto pub_date = in.optional_text("pub_date");
  const json::Value* platforms = in.value("platforms");
  if (auto done = in.finish(); !done) return done.failure();
  if (!parse_update_version(version)) return fail("`version` is not a version");
  if (!platforms->is_object()) return fail("`platforms` must be an object");

  json::ObjectReader platform_reader(*platforms);
  // Only the entry under `platform` goes through `read_platform_entry`.
  auto offer = platform_reader.optional_record(platform, read_platform_entry);
  if (auto done = platform_reader.finish(); !done) return fail("`platforms`: " + done.error());
  if (!offer) return std::optional<UpdateOffer>();
  // The entry supplied just the address and signature; the other fields are shared by all
  // platforms and come from the top level.
  offer->version = std::move(version);
  offer->notes = std::move(notes);
  offer->pub_date = std::move(pub_date);
  return std::optional<UpdateOffer>(std::move(*offer));
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view prefix = "version:";
  int named = 0;
  bool equal = false;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(prefix)) {
      ++named;
      equal = field.substr(prefix.size()) == version;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // Two `version:` fields give a count of 2 and fail even if one matches, so the signed text
  // cannot be ambiguous.
  return named == 1 && equal;
}

Result<std::unique_ptr<UpdateFacility>> build_updater(UpdaterConfig config) {
  if (config.endpoints.empty()) return fail("no update feed address is configured");
  // The key is parsed before `config` is moved away, and a bad key fails here and not at the first
  // download.
  auto key = crypto::parse_minisign_public_key_base64(config.pubkey);
  if (!key) return key.failure();
  return std::unique_ptr<UpdateFacility>(std::make_unique<NetworkUpdater>(std::move(config), *key));
}

InstallerLauncher& real_installer_launcher() {
  static RealLauncher launcher;
  return launcher;
}

InstallerLauncher& installer_launcher() {
  // Loaded once, so the pointer tested is the pointer used even if another thread changes it in
  // between.
  InstallerLauncher* placed = placed_launcher.load();
  return placed != nullptr ? *placed : real_installer_launcher();
}

ScopedInstallerLauncher::ScopedInstallerLauncher(InstallerLauncher& launcher)
    : previous_(placed_launcher.load()) {
  placed_launcher.store(&launcher);
}

// Puts back what was placed before, so guards must end in reverse order of their creation and each
// launcher must outlive its guard.
ScopedInstallerLauncher::~ScopedInstallerLauncher() { placed_launcher.store(previous_); }

}  // namespace hub::shell
