#include "engine/job_runner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/kill_points.h"
#include "core/overrides.h"
#include "core/unique_id.h"
#include "engine/catalog.h"
#include "engine/commit_journal.h"
#include "engine/download_checks.h"
#include "engine/install_queue.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/crypto/filling_digest.h"
#include "platform/net/http_client.h"
#include "platform/os/file_io.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_ops.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"
#include "platform/os/memory.h"
#include "platform/os/system.h"
#include "platform/zip/zip.h"

namespace hub::engine {
namespace {

constexpr std::string_view platform_key = "win";
constexpr std::string_view beta_digest_prefix = "@beta-sha256:";
constexpr std::uint64_t megabyte = 1'048'576;

// The job's download folder: formed from the slug and a fresh unique id, created exclusively (it must
// not exist before, mode 0700) and deleted with everything in it when the job ends, but only when this
// object created it, so a folder that someone else made under the same name is never touched.
class DownloadFolder {
 public:
  DownloadFolder(std::filesystem::path root, std::string_view slug) : root_(std::move(root)), slug_(slug) {}
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder() {
    // Errors of this clean-up are ignored: the job's outcome is already decided. The lock goes last, so
    // that no other Hub's start takes the folder for a leftover while it is deleted here.
    if (!created_) return;
    try {
      (void)remove_tree_within(path_, root_);
    } catch (...) {
    }
  }

  // The folder is locked as soon as it is made: a Hub that starts meanwhile deletes only download
  // folders whose lock it gets (engine/leftovers.h). One whose lock another start took first, which then
  // deletes it, is given up for a fresh name.
  Result<void> create() {
    if (auto error = os::file_ops().create_directories(root_)) return fail(os::io_error_text(error));
    std::error_code error;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      path_ = root_ / (std::string(download_folder_prefix) + slug_ + "-" + new_unique_id());
      // A name that exists (a leftover folder or link, ids that repeat across processes) is never
      // taken over: a fresh id is drawn.
      if ((error = os::create_private_folder(path_))) {
        if (error == std::errc::file_exists) continue;
        return fail(os::io_error_text(error));
      }
      auto opened = os::open_folder(path_, os::Links::refuse);
      if (!opened.ok()) {
        error = opened.error;
        (void)remove_tree_within(path_, root_);
        continue;
      }
      auto taken = os::try_lock_descriptor(os::UniqueFd(opened.value.release()));
      if (auto* held = std::get_if<os::FileLock>(&taken)) {
        // Still there once locked: no start deleted it between its making and the lock.
        if (os::file_ops().status(path_).ok()) {
          lock_.emplace(std::move(*held));
          created_ = true;
          return ok();
        }
        continue;
      }
      if (const auto* failed = std::get_if<os::LockFailed>(&taken)) {
        (void)remove_tree_within(path_, root_);
        return fail(failed->reason);
      }
    }
    return fail(os::io_error_text(error ? error : std::make_error_code(std::errc::device_or_resource_busy)));
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::string slug_;
  std::filesystem::path path_;
  bool created_ = false;
  std::optional<os::FileLock> lock_;
};

// A Content-Length that counts: decimal digits (one leading "+" allowed) that fit 64 bits, not zero.
std::optional<std::uint64_t> known_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::string origin_of(const RunnerConfig& config) { return config.origin.value_or(site_origin()); }

std::filesystem::path ca_file_of(const RunnerConfig& config) {
  if (config.extra_ca_file) return *config.extra_ca_file;
  if (auto file = extra_ca_file()) return *file;
  return {};
}

// The stable archive and the SHA-256 of its bytes.
struct StableDownload {
  std::string bytes;
  std::string sha256;
};

// One GET of the stable archive into memory, reporting "Downloading · " steps from 4 to 64. The bytes
// are hashed on a thread of their own as they arrive, so the digest is ready soon after the last one.
Result<StableDownload> download_stable(const RunnerContext& context, std::string_view slug,
                                       const std::string& url) {
  const RunnerConfig& config = context.config;
  net::Options options;
  options.total_timeout = config.request_timeout;
  options.connect_timeout = config.connect_timeout;
  options.stall_timeout = config.stall_timeout;
  options.max_redirects = 5;
  // The archive is checked byte for byte against its declared length and digest: store it as it travels.
  options.decode_content = false;
  options.max_body_bytes = download_cap_bytes;
  options.extra_ca_file = ca_file_of(config);
  // Room for the most the client accepts, so that the buffer never moves while it is hashed; only the
  // pages the bytes reach are ever touched.
  std::string archive;
  archive.reserve(static_cast<std::size_t>(download_cap_bytes));
  os::prefer_huge_pages(archive.data(), archive.capacity());
  crypto::FillingDigest digest(archive.data());
  options.keep_body = false;

  bool head_seen = false;
  bool oversized = false;
  std::optional<std::uint64_t> length;
  std::optional<std::uint8_t> last_pct;
  options.on_headers = [&](const net::ResponseHead& head) -> Result<void> {
    if (head.status >= 400) return fail("error status");
    length = known_length(head.header("content-length"));
    if (length && *length > download_cap_bytes) {
      oversized = true;
      return fail("too large");
    }
    head_seen = true;
    return ok();
  };
  options.on_body_piece = [&archive, &digest](std::string_view piece) {
    archive.append(piece);
    digest.publish(archive.size());
  };
  options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    if (received == 0) return;
    std::uint64_t share = 0;
    if (length) share = std::min<std::uint64_t>(60 * received / *length, 60);
    const auto pct = static_cast<std::uint8_t>(4 + share);
    if (last_pct == pct) return;
    last_pct = pct;
    context.progress(slug, downloading_phase(received), pct);
  };

  auto response =
      net::fetch(net::Request{.method = net::Method::get, .url = url, .headers = {}, .body = {}}, options);
  if (!response) {
    if (response.kind() == net::Failure::too_large || oversized)
      return fail(std::string(download_too_large_sentence));
    if (head_seen) return fail(std::string(download_interrupted_prefix) + response.error());
    return fail(std::string(download_failed_sentence));
  }
  if (response->status >= 400) return fail(std::string(download_failed_sentence));
  if (length && archive.size() != *length) return fail(std::string(download_short_sentence));
  std::string sha256 = digest.finish();
  return StableDownload{std::move(archive), std::move(sha256)};
}

struct Release {
  std::string version;
  std::optional<Artifact> expected;  // stable jobs only
  std::string url;                   // stable jobs only
};

Result<Release> stable_release(const RunnerContext& context, std::string_view slug) {
  const auto catalog = fetch_catalog(CatalogOptions{
      .origin = origin_of(context.config),
      .timeout = context.config.catalog_timeout,
      .extra_ca_file = ca_file_of(context.config),
  });
  const auto entry =
      std::find_if(catalog.begin(), catalog.end(), [&](const CatPlug& plug) { return plug.slug == slug; });
  if (entry == catalog.end()) return fail(std::string(not_in_catalog_sentence));

  Release release{.version = entry->version, .expected = std::nullopt, .url = {}};
  if (auto found = entry->artifacts.find(std::string(platform_key)); found != entry->artifacts.end()) {
    release.expected = found->second;
  } else {
    release.expected = pinned_artifact(slug, entry->version, platform_key);
  }
  if (!release.expected) return fail(std::string(missing_metadata_sentence));
  if (auto checked = check_verification_metadata(*release.expected, download_cap_bytes); !checked)
    return checked.failure();
  if (!entry->downloads.win) return fail(std::string(no_download_sentence));
  const std::string expected_url = origin_of(context.config) + "/downloads/hub/" + std::string(slug) + "-" +
                                   std::string(platform_key) + ".zip";
  if (*entry->downloads.win != expected_url) return fail(std::string(unexpected_origin_sentence));
  release.url = *entry->downloads.win;
  return release;
}

// A metadata query that follows links.
using os::exists_following_links;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string release_changed_sentence(std::string_view job_version, std::string_view release_version) {
  return "Release version changed from " + std::string(job_version) + " to " + std::string(release_version) +
         ". Refresh the library and start a new install.";
}

std::string missing_bundle_sentence(std::string_view bundle_name) {
  return "download is missing " + std::string(bundle_name);
}

std::string downloading_phase(std::uint64_t received) {
  // Tenths of a megabyte, rounded to the nearest (a byte count never falls exactly halfway).
  const std::uint64_t tenths = (received * 10 + megabyte / 2) / megabyte;
  return "Downloading · " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

Result<std::string> run_install_job(const RunnerContext& context, std::string_view slug,
                                    const std::vector<std::string>& formats,
                                    const std::optional<std::string>& version,
                                    const std::optional<Download>& plan) {
  if (!is_valid_slug(slug)) return fail(std::string(invalid_plugin_identifier_lower_sentence));
  // NOTE: only VST3 bundles are served here; a job without "vst3" would otherwise "succeed" with nothing
  // installed, so it fails instead.
  if (std::find(formats.begin(), formats.end(), "vst3") == formats.end())
    return fail(std::string(select_format_sentence));

  Release release;
  if (plan) {
    release.version = plan->version;
  } else {
    auto found = stable_release(context, slug);
    if (!found) return found.failure();
    release = std::move(found.value());
  }
  if (version && *version != release.version)
    return fail(release_changed_sentence(*version, release.version));

  context.progress(slug, connecting_phase, 2);
  std::string download;
  if (plan) {
    auto bytes = context.beta.download_beta_archive(*plan);
    if (!bytes) return bytes.failure();
    download = std::move(bytes.value());
  } else {
    auto fetched = download_stable(context, slug, release.url);
    if (!fetched) return fetched.failure();
    download = std::move(fetched->bytes);
    if (auto verified = verify_download_digest(*release.expected, download.size(), fetched->sha256);
        !verified)
      return verified.failure();
  }
  if (auto inspected = inspect_plugin_archive(download); !inspected) return inspected.failure();

  context.progress(slug, extracting_phase, 70);
  DownloadFolder folder(context.config.temp_folder.value_or(os::temp_dir()), slug);
  if (auto created = folder.create(); !created) return created.failure();
  const std::string name = bundle_file_name(slug);
  // The protected road's manifest hashes every file of the bundle; the extraction hashes them as it
  // writes them, on threads of their own, so that nothing is read twice. Only digests are taken here:
  // the elevated batch is not told of the job before its plan has passed every check. A failure of the
  // target here is reported below, in its place.
  const bool may_be_protected = [&] {
    auto target = install_target(context.app, slug);
    return target && is_system_location(*target);
  }();
  std::map<std::string, std::string> bundle_digests;
  {
    auto archive = zip::Archive::open(download);
    if (!archive) return archive.failure();
    zip::ExtractOptions extract;
    extract.limit_bytes = max_archive_total_bytes;
    std::mutex digests_mutex;
    const std::string bundle_prefix = name + "/";
    if (may_be_protected) {
      extract.on_file_digest = [&](const std::string& path, std::string sha256) {
        if (!path.starts_with(bundle_prefix)) return;
        {
          const std::lock_guard lock(digests_mutex);
          bundle_digests.insert_or_assign(path.substr(bundle_prefix.size()), std::move(sha256));
        }
        kill_points::reach(kill_points::hub_extraction);
      };
    }
    if (auto extracted = archive->extract_all(folder.path(), extract); !extracted) return extracted.failure();
  }
  // The archive is on disk now; its memory goes back before the bundle is copied again.
  std::string().swap(download);

  const auto bundle = folder.path() / name;
  const auto executable = bundle / bundle_executable_folder / name;
  auto bundle_status = os::file_ops().status(bundle);
  if (!bundle_status.ok() || bundle_status.value.kind != os::FileKind::directory)
    return fail(missing_bundle_sentence(name));
  auto executable_status = os::file_ops().status(executable);
  if (!executable_status.ok() || executable_status.value.kind != os::FileKind::regular)
    return fail(std::string(missing_executable_sentence));

  context.progress(slug, installing_phase, 85);
  auto current = plugin_destination(context.app, slug);
  if (!current) return current.failure();
  auto target = install_target(context.app, slug);
  if (!target) return target.failure();
  std::vector<Placement> placements{
      Placement{.source = bundle, .destination = *target, .source_digests = std::move(bundle_digests)}};
  bool migration = false;
  if (exists_following_links(*current) && !same_path(*current, *target)) {
    placements.push_back(Placement{.source = std::nullopt, .destination = *current});
    migration = true;
  }

  RecordChange change;
  change.set[std::string(slug)] = release.version;
  if (plan) change.set[std::string(beta_digest_prefix) + std::string(slug)] = plan->sha256;
  const bool protected_job = std::all_of(placements.begin(), placements.end(), [](const Placement& p) {
    return is_system_location(p.destination);
  });
  const CommitWork work{
      .placements = placements, .app = context.app, .records = change, .journalled = protected_job};
  Result<Warnings> placed = Warnings{};
  if (protected_job) {
    context.progress(slug, protected_phase, 85);
    // The records as they are now, to put back should the elevated commit have saved the new ones.
    auto old_records = load_installed_versions_for_change(context.app);
    if (!old_records) return old_records.failure();
    // Noted before the helper may change anything, so that a Hub killed meanwhile settles the record
    // against the disk at its next start.
    if (auto noted = note_pending_commit(work, *old_records); !noted) return noted.failure();
    placed = context.batch.plan_system_install(slug, placements.front().source,
                                               placements.front().destination, migration, work);
    if (!placed) placed = settle_failed_protected_record(placed.failure(), work, *old_records);
    // The helper's "done" was read, or the exchange is over: the record now names what the disk holds.
    (void)clear_pending_commit(context.app);
    if (!placed) return placed.failure();
  } else {
    placed = activate_bundle(placements, work);
    if (!placed) return placed.failure();
  }

  context.progress(slug, finishing_phase, 99);
  std::vector<std::string> items;
  for (const auto& placement : placements) {
    if (placement.source) items.push_back(display_path(placement.destination));
  }
  std::string result = "Installed and verified: " + joined(items, " · ") + ". Restart or rescan your DAW.";
  if (!placed->empty()) result += " " + joined(*placed, "; ");
  return result;
}

}  // namespace hub::engine
