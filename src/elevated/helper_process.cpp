#include "elevated/helper_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/kill_points.h"
#include "core/leftovers.h"
#include "core/unique_id.h"
#include "elevated/framing.h"
#include "elevated/nonce.h"
#include "elevated/plan_validation.h"
#include "engine/leftovers.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/base/exception_text.h"
#include "platform/base/spare_threads.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/sha256_pipeline.h"
#include "platform/net/listener.h"
#include "platform/os/dir_fd.h"
#include "platform/os/elevation.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/system.h"
#include "platform/os/tree_walk.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t copy_piece = 1 << 20;
// A file of at least this many bytes is a large one: it is copied before the small ones, and its pieces
// are hashed on a thread of their own while the next ones are read and written, so that one big
// executable does not finish alone at the end.
constexpr std::uint64_t large_file_bytes = 4 * copy_piece;
// Files are copied on a few threads: enough to keep the disk and the hash busy on a bundle with one
// large executable and some sample banks.
constexpr std::size_t max_copy_threads = 4;
constexpr std::size_t no_failure = SIZE_MAX;
// The folders each copier keeps open on each side: the files of one folder come together in the walk.
constexpr std::size_t folders_open_per_copier = 8;

// Every folder and file of a staged copy gets its mode from here, never from the source: the archive
// and the Hub's umask chose the source's.
constexpr std::uint32_t staged_folder_mode = 0755;
constexpr std::uint32_t staged_file_mode = 0644;
constexpr std::uint32_t staged_program_mode = 0755;

// Why a staging copy ended early: the source is no longer the bundle the plan describes (a link, a
// special file, past the limits, a file added, missing, replaced or changed), it holds more folders than
// any bundle the installer takes, an I/O error, or an exception a copier caught.
struct CopyFailure {
  bool source_changed = false;
  bool too_many_folders = false;
  bool foreign_owner = false;
  std::error_code error;
  std::exception_ptr thrown;
};

CopyFailure changed() {
  CopyFailure failure;
  failure.source_changed = true;
  return failure;
}
CopyFailure over_folder_limit() {
  CopyFailure failure;
  failure.too_many_folders = true;
  return failure;
}
CopyFailure foreign() {
  CopyFailure failure;
  failure.foreign_owner = true;
  return failure;
}
CopyFailure io_failure(std::error_code error) {
  CopyFailure failure;
  failure.error = error;
  return failure;
}
CopyFailure caught(std::exception_ptr thrown) {
  CopyFailure failure;
  failure.thrown = std::move(thrown);
  return failure;
}

// An entry that is gone or no longer of the kind the walk saw is a changed source; anything else an I/O
// error. Opening a socket, or a device without its driver, fails with ENXIO or ENODEV: a special file
// where the walk saw a regular one.
CopyFailure moved_or_failed(const std::error_code& error) {
  const bool moved = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
                     error == std::errc::too_many_symbolic_link_levels ||
                     error == std::errc::no_such_device_or_address || error == std::errc::no_such_device;
  return moved ? changed() : io_failure(error);
}

// One regular file of the source, as the walk listed it: its folder and its name, never its whole path.
struct SourceFile {
  const std::string* key = nullptr;  // its key in the plan, the plan's own text
  std::string_view name;             // the last part of the key
  std::size_t folder = 0;            // its folder in the listing's tree
  std::uint64_t size = 0;
  bool program = false;   // executable by its owner
  std::size_t index = 0;  // its place in the walk, which decides which failure answers
};

// What the one walk of the source found, every entry judged and counted before anything is written. It
// grows with the entries, whatever their depth.
struct SourceListing {
  os::FolderTree folders;  // below the source, parents first
  std::vector<SourceFile> files;
};

// The walk: never through a link; a link, a special file, a file the plan does not name or one past the
// limits is a changed source; so is a plan file that is not there. More than max_staged_folders folders
// stop it as soon as it meets one more, and so does a folder whose listing would take the walk past
// max_bundle_entries, before it is listed whole.
std::variant<SourceListing, CopyFailure> list_source(const os::File& source, const Manifest& plan,
                                                     const ManifestLimits& limits) {
  SourceListing listing;
  std::uint64_t bytes = 0;
  const std::uint32_t user = os::invoking_user();
  // The listing's folder at each depth of the walk's current branch.
  std::vector<std::size_t> branch;
  os::TreeWalk walk(source, {.max_entries = max_bundle_entries(limits)});
  std::size_t index = 0;
  while (const os::TreeEntry* entry = walk.next()) {
    const std::size_t at = index++;
    if (entry->error) return io_failure(entry->error);
    if (!os::owned_by_root_or(entry->status, user)) return foreign();
    switch (entry->status.kind) {
      case os::FileKind::directory:
        if (entry->too_many_entries) return over_folder_limit();
        if (entry->folder_error) return io_failure(entry->folder_error);
        branch.resize(entry->depth);
        if (entry->depth == 0) {
          branch.push_back(0);
        } else {
          if (listing.folders.size() > max_staged_folders) return over_folder_limit();
          branch.push_back(listing.folders.add(branch.back(), entry->name));
        }
        continue;
      case os::FileKind::regular:
        break;
      case os::FileKind::symlink:
      case os::FileKind::other:
        return changed();
    }
    // The root must be a folder.
    if (entry->depth == 0) return io_failure(std::make_error_code(std::errc::not_a_directory));
    const std::uint64_t size = entry->status.size;
    const auto planned = plan.find(entry->relative);
    if (planned == plan.end() || listing.files.size() >= limits.max_files || size > limits.max_bytes - bytes)
      return changed();
    bytes += size;
    const std::string& key = planned->first;
    const std::size_t slash = key.rfind('/');
    listing.files.push_back(
        SourceFile{.key = &key,
                   .name = std::string_view(key).substr(slash == std::string::npos ? 0 : slash + 1),
                   .folder = branch[entry->depth - 1],
                   .size = size,
                   .program = (entry->status.permissions & 0100) != 0,
                   .index = at});
  }
  if (listing.files.size() != plan.size()) return changed();
  return listing;
}

// Creates the folder `name` of the open folder `parent` with `mode`: the open folder.
os::IoResult<os::File> make_staged_folder(const os::File& parent, const std::string& name,
                                          std::uint32_t mode) {
  if (auto error = os::file_ops().create_directory_at(parent, name)) return {os::File(), error};
  auto folder = os::open_folder_at(parent, name);
  if (folder.ok()) folder.error = os::set_permissions(folder.value, mode);
  return folder;
}

// The copy of a listed source: the folders on the calling thread, then the files on a few copier threads,
// large ones first. Each file is opened below the source folder, one folder at a time, never through a
// link; it must still be the regular file of the listing's size, and what was written must have the
// plan's digest. The answer is the failure of the earliest entry in the walk; once one has failed,
// nothing after it is started and the copies of later files stop at their next piece.
class StagingCopy {
 public:
  StagingCopy(const Manifest& plan, const SourceListing& listing) : plan_(plan), listing_(listing) {}

  // Copies into the new, empty folder `to` (its caller's, mode 0700 until the copy is judged), every
  // folder of the copy made from its parent's descriptor, so that neither the names above it nor the
  // depth of the tree matter.
  std::optional<CopyFailure> run(const os::File& source, os::File& to) {
    {
      os::FolderOpener made(listing_.folders, to);
      for (std::size_t i = 1; i < listing_.folders.size(); ++i) {
        auto parent = made.open(listing_.folders.parent(i));
        if (!parent.ok()) return io_failure(parent.error);
        auto child = make_staged_folder(*parent.value, listing_.folders.name(i), staged_folder_mode);
        if (!child.ok()) return io_failure(child.error);
        made.keep(i, std::move(child.value));
      }
    }
    order_.resize(listing_.files.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // The large files by size, then the small ones in walk order, so that a failure early in the walk
    // still stops the copy soon.
    const auto weight = [this](std::size_t i) {
      const std::uint64_t size = listing_.files[i].size;
      return size >= large_file_bytes ? size : 0;
    };
    std::stable_sort(order_.begin(), order_.end(),
                     [&weight](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
    const std::size_t copiers =
        std::min<std::size_t>({max_copy_threads, std::max(1U, std::thread::hardware_concurrency()),
                               std::max<std::size_t>(1, order_.size())});
    // This thread copies too; a copier the system will not start leaves its files to the others.
    const auto copier = [&] { copy_files(source, to); };
    run_on_spare_threads(copiers, copier);
    if (failed_at_.load() != no_failure) return failure_;
    if (auto error = os::set_permissions(to, staged_folder_mode)) return io_failure(error);
    return std::nullopt;
  }

 private:
  bool stopped_before(std::size_t index) const { return failed_at_.load() < index; }

  // Keeps the failure of the earliest entry in the walk. Allocates nothing, so that it also holds what
  // was thrown for want of memory.
  void record(std::size_t index, CopyFailure failure) noexcept {
    const std::lock_guard lock(mutex_);
    if (index >= failed_at_.load()) return;
    failure_ = std::move(failure);
    failed_at_.store(index);
  }

  // One copier: takes the next file of `order_` until none is left. Whatever it throws is the outcome
  // of the file it was copying (or of the whole copy, before the first); it never leaves the thread.
  void copy_files(const os::File& source, const os::File& to) noexcept {
    std::size_t index = 0;
    try {
      // One buffer and one hash per copier, for all its files; the pipeline when a large file comes.
      const auto piece = std::make_unique_for_overwrite<char[]>(copy_piece);
      crypto::Sha256 sha;
      std::optional<crypto::Sha256Pipeline> pipeline;
      // The folders of the files, on both sides, a few kept open for the next files in them.
      Folders folder{os::FolderOpener(listing_.folders, source, folders_open_per_copier),
                     os::FolderOpener(listing_.folders, to, folders_open_per_copier)};
      for (std::size_t k = next_++; k < order_.size(); k = next_++) {
        const SourceFile& file = listing_.files[order_[k]];
        index = file.index;
        if (stopped_before(index)) continue;
        std::optional<CopyFailure> failure;
        if (file.size >= large_file_bytes) {
          if (!pipeline) pipeline.emplace(copy_piece);
          failure = copy_file(
              folder, file, [&] { return pipeline->next_buffer(); },
              [&](std::string_view bytes) { pipeline->hand_over(bytes.size()); },
              [&] { return pipeline->finish_hex(); });
          if (failure) pipeline->discard();  // a file given up part way must not run into the next one
        } else {
          failure = copy_file(
              folder, file, [&] { return std::span<char>(piece.get(), copy_piece); },
              [&](std::string_view bytes) { sha.update(bytes); }, [&] { return sha.finish_hex(); });
          if (failure) (void)sha.finish();
        }
        if (failure) record(index, std::move(*failure));
      }
    } catch (...) {
      record(index, caught(std::current_exception()));
    }
  }

  // A copier's open folders of the source and of the staged copy.
  struct Folders {
    os::FolderOpener source;
    os::FolderOpener staged;
  };

  // Opens the listed file below `source`, each folder relative to the one above it and never through
  // a link. A name that is gone or is no longer what the listing said is a changed source.
  static std::variant<os::File, CopyFailure> open_listed(Folders& folders, const SourceFile& file) {
    auto parent = folders.source.open(file.folder);
    if (!parent.ok()) return moved_or_failed(parent.error);
    auto opened = os::open_for_reading_at(*parent.value, std::string(file.name));
    if (!opened.ok()) return moved_or_failed(opened.error);
    return std::move(opened.value);
  }

  // Copies one listed file: `buffer` gives the next piece to read into, `hash` takes it once written, and
  // `digest` ends the file's hash.
  template <class Buffer, class Hash, class Digest>
  std::optional<CopyFailure> copy_file(Folders& folders, const SourceFile& file, Buffer buffer, Hash hash,
                                       Digest digest) {
    auto opened = open_listed(folders, file);
    if (auto* failure = std::get_if<CopyFailure>(&opened)) return std::move(*failure);
    os::File& in = std::get<os::File>(opened);
    auto info = os::status_of(in);
    if (!info.ok()) return io_failure(info.error);
    if (info.value.kind != os::FileKind::regular || info.value.size != file.size) return changed();
    if (!os::owned_by_root_or(info.value, user_)) return foreign();
    os::FileOps& ops = os::file_ops();
    auto into = folders.staged.open(file.folder);
    if (!into.ok()) return io_failure(into.error);
    auto out = ops.create_exclusive_at(*into.value, std::string(file.name));
    if (!out.ok()) return io_failure(out.error);
    if (auto error = os::set_permissions(out.value, file.program ? staged_program_mode : staged_file_mode))
      return io_failure(error);
    std::uint64_t copied = 0;
    while (true) {
      if (stopped_before(file.index)) return CopyFailure{};  // an earlier file answers
      const std::span<char> piece = buffer();
      const auto got = os::read_some(in, piece.data(), piece.size());
      if (!got.ok()) return io_failure(got.error);
      if (got.value == 0) break;
      copied += got.value;
      if (copied > file.size) return changed();
      const std::string_view bytes(piece.data(), got.value);
      if (auto error = ops.write_all(out.value, bytes)) return io_failure(error);
      // Hashed once written: the digest is the one of the bytes written.
      hash(bytes);
    }
    if (copied != file.size) return changed();
    if (auto error = ops.close(out.value)) return io_failure(error);
    if (digest() != plan_.at(*file.key)) return changed();
    kill_points::reach(kill_points::helper_staging_copy);
    return std::nullopt;
  }

  const Manifest& plan_;
  const SourceListing& listing_;
  const std::uint32_t user_ = os::invoking_user();
  std::vector<std::size_t> order_;  // listing_.files, large ones first
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::atomic<std::size_t> failed_at_{no_failure};
  CopyFailure failure_;  // of the entry at failed_at_
};

// Deletes a staging tree, the entry `name` of the open folder `folder`, when the operation ends, whichever
// way it ends.
class RemovedAtExit {
 public:
  RemovedAtExit(const os::File& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~RemovedAtExit() {
    try {
      if (!name_.empty()) (void)os::remove_tree_at(folder_, name_);
    } catch (...) {
      // Out of memory while deleting: the leftover is a dot-named sibling, ignored by every scan.
    }
  }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  void keep() { name_.clear(); }

 private:
  const os::File& folder_;
  std::string name_;
};

// "done" for an operation's outcome.
Message done_message(std::string_view nonce, const Result<engine::Warnings>& outcome) {
  Message done{.nonce = std::string(nonce), .state = std::string(states::done)};
  if (outcome.ok()) {
    done.warnings = *outcome;
  } else {
    done.error = outcome.error();
  }
  return done;
}

Message plain_message(std::string_view nonce, std::string_view state, std::optional<std::string> error = {}) {
  return Message{.nonce = std::string(nonce), .state = std::string(state), .error = std::move(error)};
}

bool scope_matches(const Scope& scope, const Plan& plan) {
  return scope.slug == plan.slug && scope.install == plan.source.has_value() &&
         scope.vendor_folder == plan.vendor_folder && scope.migrate_legacy == plan.migrate_legacy &&
         scope.require_absent == plan.require_absent;
}

// What the entry `name` of the open folder `folder` is, judged as check_no_links judges a path: none when
// it does not exist; a link or a special file is refused with its sentence; any other failure to read
// it is its error text.
Result<std::optional<os::FileStatus>> judged_entry(const os::File& folder, const std::string& name) {
  auto status = os::file_ops().status_at(folder, name);
  if (!status.ok()) {
    if (os::is_not_found(status.error)) return std::optional<os::FileStatus>();
    return fail(os::io_error_text(status.error));
  }
  if (status.value.kind == os::FileKind::symlink) return fail(std::string(linked_path_sentence));
  if (status.value.kind == os::FileKind::other) return fail(std::string(special_file_sentence));
  return std::optional<os::FileStatus>(status.value);
}

// Opens the folder `name` of `parent`, made first when it is missing, never through a link.
Result<std::shared_ptr<const os::File>> open_held_folder(const os::File& parent, const std::string& name) {
  auto judged = judged_entry(parent, name);
  if (!judged) return judged.failure();
  if (!judged->has_value()) {
    const std::error_code made = os::file_ops().create_directory_at(parent, name);
    if (made && made != std::errc::file_exists) return fail(os::io_error_text(made));
  }
  auto opened = os::open_folder_at(parent, name);
  if (!opened.ok()) {
    // Swapped for a link or a special file since it was judged: the same sentences.
    if (auto again = judged_entry(parent, name); !again) return again.failure();
    return fail(os::io_error_text(opened.error));
  }
  // The folders the helper works in are held to the rules of the way above them.
  auto info = os::status_of(opened.value);
  if (!info.ok()) return fail(os::io_error_text(info.error));
  if (auto refused = os::folder_rule_error(info.value, os::installer_path_rules()))
    return fail(path_error_text(refused));
  return std::make_shared<const os::File>(std::move(opened.value));
}

// The machine-wide folder of one operation, opened once, name by name from "/" under the installer's
// rules (os::installer_path_rules): no name is resolved before it is judged, a link is followed only
// where only root could have made it, and every folder of the way is root's or the invoking user's and
// closed to others. Missing folders are made on the way under the same rules. Nothing done to those
// names later reaches what the helper opened.
Result<std::shared_ptr<const os::File>> open_system_folder(const fs::path& system_folder) {
  auto opened =
      os::open_folder_from_root(system_folder, os::installer_path_rules(os::MissingFolders::create));
  if (!opened.ok()) return fail(path_error_text(opened.error));
  return std::make_shared<const os::File>(std::move(opened.value));
}

// What a kill left of earlier operations in the machine-wide folder `system` and its brand subfolder (a
// stage, a backup beside a bundle, a lone backup: engine/leftovers.h), settled through the folders held
// open while the operation's claim is held, so that none of it belongs to a running operation and none
// of it meets this one. A brand subfolder that is not there, or that the installer's rules refuse, is
// left as it is: the operation meets it itself.
void settle_system_leftovers(const os::File& system) {
  const LeftoverLog log = standard_error_log();
  engine::settle_bundle_siblings(system, log);
  const std::string brand(engine::brand_folder_name);
  auto judged = judged_entry(system, brand);
  if (!judged || !judged->has_value()) return;
  auto vendor = os::open_folder_at(system, brand);
  if (!vendor.ok()) return;
  auto info = os::status_of(vendor.value);
  if (!info.ok() || os::folder_rule_error(info.value, os::installer_path_rules())) return;
  engine::settle_bundle_siblings(vendor.value, log);
}

// The sentence of a staging copy for `target` that ended early.
Error staging_failure(const fs::path& target, const CopyFailure& failure) {
  if (failure.source_changed) return fail(std::string(source_changed_sentence));
  if (failure.too_many_folders) return fail(std::string(installer_limits_sentence));
  if (failure.foreign_owner) return fail(std::string(foreign_owner_sentence));
  const std::string text = failure.thrown ? exception_text(failure.thrown) : os::io_error_text(failure.error);
  // Nothing was moved yet: the previous copy is as it was.
  return fail(std::string(engine::could_not_prepare_prefix) + target.string() + ": " + text +
              std::string(engine::preserved_suffix));
}

// The bundle folder of a plan's source, opened once from "/" under the rules of a source; its walk and
// its copy both go through this descriptor. A link or folder the rules refuse answers with its
// sentence; a source that is missing or no folder is a copy for `target` that could not be prepared.
Result<os::File> open_source_folder(const fs::path& source, const fs::path& target) {
  auto opened = os::open_folder_from_root(source, os::source_path_rules());
  if (opened.ok()) return std::move(opened.value);
  const bool refused = opened.error == std::errc::too_many_symbolic_link_levels ||
                       opened.error.category() == os::path_rule_error(os::PathRule::foreign_owner).category();
  if (refused) return fail(path_error_text(opened.error));
  return staging_failure(target, io_failure(opened.error));
}

// Only the refusals of a manifest matter here: the copy that is replaced or removed, the entry `name`
// of `folder`, must hold no link, nothing of another user and stay within the limits; its digests would
// be dropped, so they are not computed. It is judged through descriptors alone.
Result<void> check_replaced_copy(const os::File& folder, const std::string& name) {
  return bundle_manifest_refusals_at(folder, name);
}

// One operation ready to run: the machine-wide folder claimed, its items prepared.
struct PreparedOperation {
  os::FileLock claim;  // first, so that it ends last
  std::vector<PlacementItem> items;
};

// The preparation of one operation after its scope was used: the items to place, or the sentence. Every
// step below the machine-wide folder names an entry of a folder opened here. The folder is claimed
// before anything in it is looked at, and stays claimed until the operation's last hidden copy is gone:
// another batch there, of another user or another Hub, waits for it (claim_plugin_folder's sentences
// when it waits too long).
Result<PreparedOperation> prepare_operation(const Plan& plan, const fs::path& system_folder) {
  if (auto valid = validate_install_plan(plan); !valid) return valid.failure();
  auto system = open_system_folder(system_folder);
  if (!system) return system.failure();
  auto claim = engine::claim_plugin_folder(**system);
  if (!claim) return claim.failure();
  settle_system_leftovers(**system);
  std::shared_ptr<const os::File> destination = *system;
  if (plan.vendor_folder) {
    auto vendor = open_held_folder(**system, std::string(engine::brand_folder_name));
    if (!vendor) return vendor.failure();
    destination = std::move(*vendor);
  }

  const std::string name = engine::bundle_file_name(plan.slug);
  const fs::path target = destination->path() / name;
  auto existing = judged_entry(*destination, name);
  if (!existing) return existing.failure();
  const bool target_exists = existing->has_value();
  if (plan.require_absent && target_exists) return fail(std::string(restore_target_exists_sentence));

  std::optional<os::File> source;
  if (plan.source) {
    auto opened = open_source_folder(*plan.source, target);
    if (!opened) return opened.failure();
    source.emplace(std::move(opened.value()));
  }
  if (target_exists) {
    if (auto checked = check_replaced_copy(*destination, name); !checked) return checked.failure();
  }

  std::vector<PlacementItem> items{PlacementItem{plan.source, target, destination}};
  if (plan.migrate_legacy) {
    auto legacy = judged_entry(**system, name);
    if (!legacy) return legacy.failure();
    if (target_exists || !legacy->has_value() || (*legacy)->kind != os::FileKind::directory) {
      return fail(std::string(locations_changed_sentence));
    }
    if (auto checked = check_replaced_copy(**system, name); !checked) return checked.failure();
    items.push_back(PlacementItem{std::nullopt, (*system)->path() / name, *system});
  }
  if (source) {
    auto prestaged = prestage_source(*source, *destination, name, plan.files);
    if (!prestaged) return prestaged.failure();
    items.front().prestaged = std::move(prestaged.value());
  }
  return PreparedOperation{std::move(*claim), std::move(items)};
}

// Connects to the Hub's socket: its folder opened once from "/" under the rules of a folder root only
// reads, the socket then reached in it without a link; the peer must be the invoking user, as the kernel
// names it. NOTE: the Hub that starts a helper through pkexec runs as the user pkexec names, never as
// root; a root peer there is a root service whose socket the helper was pointed at.
Result<Socket> connect_to_hub(const fs::path& socket) {
  auto folder = os::open_folder_from_root(socket.parent_path(), os::source_path_rules());
  if (!folder.ok()) return fail(os::io_error_text(folder.error));
  auto connected = net::connect_local_at(folder.value, socket.filename().native());
  if (!connected.ok()) return fail(os::io_error_text(connected.error));
  const auto peer = net::peer_credentials(connected.value.fd());
  if (!peer.ok()) return fail(os::io_error_text(peer.error));
  if (peer.value.uid != os::invoking_user()) return fail(std::string(foreign_peer_sentence));
  return std::move(connected.value);
}

std::chrono::microseconds micros(std::chrono::milliseconds value) { return value; }

}  // namespace

bool is_helper_nonce(std::string_view nonce) {
  if (nonce.size() != batch_nonce_length) return false;
  for (char c : nonce) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<HelperInput> read_helper_input(int fd, std::chrono::milliseconds within) {
  const auto refused = [] { return fail(std::string(invalid_handshake_sentence)); };
  const Clock::time_point deadline = Clock::now() + within;
  // One line of at most `max_bytes`, in the time left of the whole input; a line cut off by the end of
  // the input reads as an error, the end itself as an empty line without one.
  const auto next_line = [fd, deadline](std::size_t max_bytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // One byte more than a line may hold is what proves it too long.
    return os::read_input_line(fd, max_bytes + 1, std::max(left, std::chrono::milliseconds(0)));
  };
  auto nonce = next_line(batch_nonce_length);
  if (!nonce.ok() || !is_helper_nonce(nonce.value)) return refused();
  HelperInput input{.nonce = std::move(nonce.value)};
  while (true) {
    auto line = next_line(os::max_helper_input_line);
    if (line.error == std::errc::no_message_available && line.value.empty()) return input;
    if (!line.ok()) return refused();
    const std::string_view text(line.value);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals + 1 == text.size() ||
        text.find('\0') != std::string_view::npos)
      return refused();
    const std::string_view name = text.substr(0, equals);
    std::optional<std::string>* value = nullptr;
    if (name == os::wine_prefix_variable) {
      value = &input.wine_prefix;
    } else if (name == os::temp_folder_variable) {
      value = &input.temp_folder;
    }
    if (value == nullptr || value->has_value()) return refused();
    *value = std::string(text.substr(equals + 1));
  }
}

std::optional<fs::path> parse_helper_socket(std::string_view socket) {
  const fs::path path(socket);
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  return path;
}

Result<std::string> prestage_source(const fs::path& source, const os::File& folder, const std::string& name,
                                    const Manifest& files, const ManifestLimits& limits) {
  auto opened = open_source_folder(source, folder.path() / name);
  if (!opened) return opened.failure();
  return prestage_source(*opened, folder, name, files, limits);
}

Result<std::string> prestage_source(const os::File& source, const os::File& folder, const std::string& name,
                                    const Manifest& files, const ManifestLimits& limits) {
  // NOTE: the source is read once: copied beside the target with every file hashed as it is written and
  // judged against the plan. The source lies in a folder of the Hub's user, so what it holds may change
  // at any time; the copy in the protected folder cannot.
  const fs::path target = folder.path() / name;
  const auto failed = [&target](const CopyFailure& failure) { return staging_failure(target, failure); };
  // The walk and the copy go through the one descriptor of the source: nothing opens it again by name.
  auto listed = list_source(source, files, limits);
  if (auto* failure = std::get_if<CopyFailure>(&listed)) return failed(*failure);
  // The staged copy's folder is made exclusively under a fresh name: an entry that already stands under
  // a name (a leftover, ids that repeat) is left alone and another id drawn.
  std::string stage;
  std::error_code made = std::make_error_code(std::errc::file_exists);
  for (int draw = 0; draw < 8 && made == std::errc::file_exists; ++draw) {
    auto id = engine::fresh_sibling_id(folder, name);
    if (!id.ok()) return failed(io_failure(id.error));
    stage = engine::stage_sibling(target, id.value).filename().native();
    made = os::file_ops().create_directory_at(folder, stage);
  }
  if (made) return failed(io_failure(made));
  RemovedAtExit staged(folder, stage);
  // The staged copy stays the helper's alone until every file has been judged: should the source's
  // folder have been swapped for one its user may not read, nobody sees what was copied from it.
  auto root = os::open_folder_at(folder, stage);
  if (root.ok()) root.error = os::set_permissions(root.value, 0700);
  if (!root.ok()) return failed(io_failure(root.error));
  StagingCopy copy(files, std::get<SourceListing>(listed));
  if (auto failure = copy.run(source, root.value)) return failed(*failure);
  staged.keep();
  return stage;
}

Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, int fd,
                                             std::string_view nonce) {
  std::vector<engine::Placement> placements;
  engine::PlacementFolders folders;
  placements.reserve(items.size());
  // Every staged copy, under its first name and under the transaction's stage name, is deleted when the
  // operation ends, thrown or returned: after a success both names are free (nothing happens), after a
  // failure the transaction's roll-back has moved the new bundle back to its stage name.
  std::vector<std::unique_ptr<RemovedAtExit>> leftovers;
  for (const PlacementItem& item : items) {
    placements.push_back({item.source, item.target});
    folders.push_back(item.folder);
    if (item.prestaged) leftovers.push_back(std::make_unique<RemovedAtExit>(*item.folder, *item.prestaged));
  }

  const engine::StageCopy copy_stage = [&](const fs::path& from, const os::File& folder,
                                           const std::string& stage) -> std::error_code {
    for (const PlacementItem& item : items) {
      if (!item.prestaged || item.source != from) continue;
      if (auto error =
              os::file_ops().rename_at(folder, *item.prestaged, folder, stage, os::RenameMode::no_replace))
        return error;
      // Only once the copy bears the name: an entry that stood under it is never this helper's to delete.
      leftovers.push_back(std::make_unique<RemovedAtExit>(folder, stage));
      kill_points::reach(kill_points::helper_staging_rename);
      return {};
    }
    return std::make_error_code(std::errc::no_such_file_or_directory);  // never staged: nothing to place
  };
  // The staged copy's files were judged against the plan as they were written (prestage_source); under
  // its new name it must still be a folder, not a link.
  const engine::StageCheck check_stage = [](const engine::Placement&, const os::File& folder,
                                            const std::string& stage) -> Result<void> {
    auto judged = judged_entry(folder, stage);
    if (!judged) return judged.failure();
    if (!judged->has_value() || (*judged)->kind != os::FileKind::directory)
      return fail(os::io_error_text(std::make_error_code(std::errc::not_a_directory)));
    return ok();
  };
  const engine::CommitStep commit = [&]() -> Result<void> {
    if (auto sent = write_helper_message(fd, plain_message(nonce, states::commit)); !sent) return sent;
    auto answer = read_helper_message(fd);
    if (!answer) return answer.failure();
    if (!nonces_equal(answer->nonce, nonce) || answer->state != states::commit)
      return fail(std::string(not_committed_sentence));
    return ok();
  };
  return engine::run_placement_transaction(placements, commit, check_stage, copy_stage, folders);
}

Result<void> run_helper(std::string_view socket_text, std::string_view nonce,
                        const ProtocolTimeouts& timeouts) {
  // Whatever the Hub's umask was, nothing this helper creates is writable by group or others.
  os::set_file_creation_mask(022);
  if (!is_helper_nonce(nonce)) return fail(std::string(invalid_handshake_sentence));
  const auto socket = parse_helper_socket(socket_text);
  if (!socket) return fail(std::string(invalid_port_sentence));

  auto connection = connect_to_hub(*socket);
  if (!connection) return connection.failure();
  const int fd = connection->fd();
  const auto system_folder = engine::system_vst3_folder();
  if (!system_folder) return fail(std::string(no_system_folder_sentence));
  if (auto configured = configure_helper_stream(fd, micros(timeouts.helper_begin), timeouts); !configured)
    return configured;
  if (auto sent = write_helper_message(fd, plain_message(nonce, states::hello)); !sent) return sent;

  auto begin = read_helper_begin(fd);
  if (!begin) return begin.failure();
  if (!nonces_equal(begin->nonce, nonce)) return fail(std::string(invalid_batch_handshake_sentence));
  if (auto valid = validate_batch_scopes(begin->scopes); !valid) return valid;
  std::vector<Scope> remaining = std::move(begin->scopes);
  const Clock::time_point started = Clock::now();
  if (auto sent = write_helper_message(fd, plain_message(nonce, states::ready)); !sent) return sent;

  while (!remaining.empty()) {
    const auto wait = next_operation_timeout(timeouts, Clock::now() - started);
    if (!wait) return fail(std::string(batch_expired_sentence));
    if (auto configured = configure_helper_stream(fd, *wait, timeouts); !configured) return configured;
    auto operation = read_helper_operation(fd);
    if (!operation) return operation.failure();
    if (!nonces_equal(operation->nonce, nonce))
      return fail(std::string(invalid_operation_handshake_sentence));
    const Plan& plan = operation->plan;
    if (auto valid = validate_install_plan(plan); !valid) {
      (void)write_helper_message(fd, plain_message(nonce, states::rejected, valid.error()));
      return valid;
    }
    auto matched = std::find_if(remaining.begin(), remaining.end(),
                                [&plan](const Scope& scope) { return scope_matches(scope, plan); });
    if (matched == remaining.end()) {
      (void)write_helper_message(fd,
                                 plain_message(nonce, states::rejected, std::string(outside_batch_sentence)));
      return fail(std::string(outside_batch_sentence));
    }
    remaining.erase(matched);
    if (auto configured = configure_helper_stream(fd, micros(timeouts.helper_operation), timeouts);
        !configured)
      return configured;

    Result<engine::Warnings> outcome = engine::Warnings{};
    try {
      auto prepared = prepare_operation(plan, *system_folder);
      outcome = prepared ? execute_system_plan(prepared->items, fd, nonce)
                         : Result<engine::Warnings>(prepared.failure());
    } catch (...) {
      // Nothing was moved (the transaction catches what it throws itself): the Hub still hears why.
      outcome = fail(exception_text(std::current_exception()));
    }
    if (auto sent = write_helper_message(fd, done_message(nonce, outcome)); !sent) return sent;
  }
  return ok();
}

Result<void> run_helper_with_input(std::string_view socket, int input, const ProtocolTimeouts& timeouts) {
  auto read = read_helper_input(input, timeouts.helper_nonce);
  if (!read) return read.failure();
  // NOTE: pkexec starts the helper with an environment of its own; the Hub's values take its place
  // before anything reads them, and a helper started without them keeps the environment it was given.
  const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
      {os::wine_prefix_variable, &read->wine_prefix}, {os::temp_folder_variable, &read->temp_folder}};
  for (const auto& [name, value] : values) {
    if (!value->has_value()) continue;
    if (auto error = os::set_environment_variable(std::string(name), **value))
      return fail(os::io_error_text(error));
  }
  return run_helper(socket, read->nonce, timeouts);
}

}  // namespace hub::elevated
