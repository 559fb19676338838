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
#include "core/unique_id.h"
#include "elevated/framing.h"
#include "elevated/nonce.h"
#include "elevated/plan_validation.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/base/exception_text.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/sha256_pipeline.h"
#include "platform/net/listener.h"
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

// Every folder and file of a staged copy gets its mode from here, never from the source: the archive
// and the Hub's umask chose the source's.
constexpr std::uint32_t staged_folder_mode = 0755;
constexpr std::uint32_t staged_file_mode = 0644;
constexpr std::uint32_t staged_program_mode = 0755;

// Why a staging copy ended early: the source is no longer the bundle the plan describes (a link, a
// special file, past the limits, a file added, missing, replaced or changed), an I/O error, or an
// exception a copier caught.
struct CopyFailure {
  bool source_changed = false;
  std::error_code error;
  std::exception_ptr thrown;
};

CopyFailure changed() {
  CopyFailure failure;
  failure.source_changed = true;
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
// error.
CopyFailure moved_or_failed(const std::error_code& error) {
  const bool moved = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
                     error == std::errc::too_many_symbolic_link_levels;
  return moved ? changed() : io_failure(error);
}

// One regular file of the source, as the walk listed it.
struct SourceFile {
  std::string key;  // its path below the source, "/"-separated: its key in the plan
  std::uint64_t size = 0;
  bool program = false;   // executable by its owner
  std::size_t index = 0;  // its place in the walk, which decides which failure answers
};

// What the one walk of the source found, every entry judged and counted before anything is written.
struct SourceListing {
  std::vector<std::string> folders;  // below the source, parents first
  std::vector<SourceFile> files;
};

// The walk: never through a link; a link, a special file, a file the plan does not name or one past the
// limits is a changed source; so is a plan file that is not there.
std::variant<SourceListing, CopyFailure> list_source(const fs::path& source, const Manifest& plan,
                                                     const ManifestLimits& limits) {
  SourceListing listing;
  std::uint64_t bytes = 0;
  os::TreeWalk walk(source);
  std::size_t index = 0;
  while (const os::TreeEntry* entry = walk.next()) {
    const std::size_t at = index++;
    if (entry->error) return io_failure(entry->error);
    switch (entry->status.kind) {
      case os::FileKind::directory:
        if (entry->folder_error) return io_failure(entry->folder_error);
        if (entry->depth > 0) listing.folders.push_back(entry->relative);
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
    if (!plan.contains(entry->relative) || listing.files.size() >= limits.max_files ||
        size > limits.max_bytes - bytes)
      return changed();
    bytes += size;
    listing.files.push_back(SourceFile{entry->relative, size, (entry->status.permissions & 0100) != 0, at});
  }
  if (listing.files.size() != plan.size()) return changed();
  return listing;
}

// Creates the folder `path` (its parent exists) with `mode`: the open folder.
os::IoResult<os::File> make_staged_folder(const fs::path& path, std::uint32_t mode) {
  if (auto error = os::file_ops().create_directory(path)) return {os::File(), error};
  auto folder = os::open_folder(path);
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

  std::optional<CopyFailure> run(const os::File& source, const fs::path& to) {
    // The staged copy stays the helper's alone until every file has been judged: should the source's
    // folder have been swapped for one its user may not read, nobody sees what was copied from it.
    auto root = make_staged_folder(to, 0700);
    if (!root.ok()) return io_failure(root.error);
    for (const std::string& folder : listing_.folders) {
      if (auto made = make_staged_folder(to / folder, staged_folder_mode); !made.ok())
        return io_failure(made.error);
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
    {
      std::vector<std::jthread> threads;
      try {
        for (std::size_t i = 1; i < copiers; ++i) threads.emplace_back([&] { copy_files(source, to); });
      } catch (...) {
        record(0, caught(std::current_exception()));  // stops the copiers already started
      }
      copy_files(source, to);
    }  // joins the copiers
    if (failed_at_.load() != no_failure) return failure_;
    if (auto error = os::set_permissions(root.value, staged_folder_mode)) return io_failure(error);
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
  void copy_files(const os::File& source, const fs::path& to) noexcept {
    std::size_t index = 0;
    try {
      // One buffer and one hash per copier, for all its files; the pipeline when a large file comes.
      const auto piece = std::make_unique_for_overwrite<char[]>(copy_piece);
      crypto::Sha256 sha;
      std::optional<crypto::Sha256Pipeline> pipeline;
      Folder folder;
      for (std::size_t k = next_++; k < order_.size(); k = next_++) {
        const SourceFile& file = listing_.files[order_[k]];
        index = file.index;
        if (stopped_before(index)) continue;
        std::optional<CopyFailure> failure;
        if (file.size >= large_file_bytes) {
          if (!pipeline) pipeline.emplace(copy_piece);
          failure = copy_file(
              source, folder, file, to, [&] { return pipeline->next_buffer(); },
              [&](std::string_view bytes) { pipeline->hand_over(bytes.size()); },
              [&] { return pipeline->finish_hex(); });
          if (failure) pipeline->discard();  // a file given up part way must not run into the next one
        } else {
          failure = copy_file(
              source, folder, file, to, [&] { return std::span<char>(piece.get(), copy_piece); },
              [&](std::string_view bytes) { sha.update(bytes); }, [&] { return sha.finish_hex(); });
          if (failure) (void)sha.finish();
        }
        if (failure) record(index, std::move(*failure));
      }
    } catch (...) {
      record(index, caught(std::current_exception()));
    }
  }

  // The folder of the file last copied, kept open for the next file in it.
  struct Folder {
    std::string relative;
    os::File file;
    bool open = false;
  };

  // Opens the listed file `key` below `source`, each folder relative to the one above it and never
  // through a link. A name that is gone or is no longer what the listing said is a changed source.
  static std::variant<os::File, CopyFailure> open_listed(const os::File& source, Folder& folder,
                                                         const std::string& key) {
    const auto slash = key.rfind('/');
    const std::string relative = slash == std::string::npos ? std::string() : key.substr(0, slash);
    if (!folder.open || folder.relative != relative) {
      folder.open = false;
      os::File at;
      const os::File* parent = &source;
      for (std::size_t start = 0; start < relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        auto opened = os::open_folder_at(*parent, relative.substr(start, end - start));
        if (!opened.ok()) return moved_or_failed(opened.error);
        at = std::move(opened.value);
        parent = &at;
        start = end + 1;
      }
      folder.file = relative.empty() ? os::File() : std::move(at);
      folder.relative = relative;
      folder.open = true;
    }
    const os::File& parent = relative.empty() ? source : folder.file;
    auto opened = os::open_for_reading_at(parent, key.substr(slash == std::string::npos ? 0 : slash + 1));
    if (!opened.ok()) return moved_or_failed(opened.error);
    return std::move(opened.value);
  }

  // Copies one listed file: `buffer` gives the next piece to read into, `hash` takes it once written, and
  // `digest` ends the file's hash.
  template <class Buffer, class Hash, class Digest>
  std::optional<CopyFailure> copy_file(const os::File& source, Folder& folder, const SourceFile& file,
                                       const fs::path& to, Buffer buffer, Hash hash, Digest digest) {
    auto opened = open_listed(source, folder, file.key);
    if (auto* failure = std::get_if<CopyFailure>(&opened)) return std::move(*failure);
    os::File& in = std::get<os::File>(opened);
    auto info = os::status_of(in);
    if (!info.ok()) return io_failure(info.error);
    if (info.value.kind != os::FileKind::regular || info.value.size != file.size) return changed();
    os::FileOps& ops = os::file_ops();
    auto out = ops.create_exclusive(to / file.key);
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
    if (digest() != plan_.at(file.key)) return changed();
    kill_points::reach(kill_points::helper_staging_copy);
    return std::nullopt;
  }

  const Manifest& plan_;
  const SourceListing& listing_;
  std::vector<std::size_t> order_;  // listing_.files, large ones first
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::atomic<std::size_t> failed_at_{no_failure};
  CopyFailure failure_;  // of the entry at failed_at_
};

// Deletes a staging tree when the operation ends, whichever way it ends.
class RemovedAtExit {
 public:
  RemovedAtExit(fs::path tree, fs::path root) : tree_(std::move(tree)), root_(std::move(root)) {}
  ~RemovedAtExit() {
    try {
      if (!tree_.empty()) (void)engine::remove_tree_within(tree_, root_);
    } catch (...) {
      // Out of memory while deleting: the leftover is a dot-named sibling, ignored by every scan.
    }
  }
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;
  void keep() { tree_.clear(); }

 private:
  fs::path tree_;
  fs::path root_;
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

// Only the refusals of a manifest matter here: the copy that is replaced or removed must hold no link
// and stay within the limits.
Result<void> check_replaced_copy(const fs::path& bundle, const fs::path& system_folder) {
  auto manifest = bundle_manifest(bundle, {}, system_folder);
  if (!manifest) return manifest.failure();
  return ok();
}

// The preparation of one operation after its scope was used: the items to place, or the sentence.
// `system_folder` comes from resolve_ancestors: links are refused at and below it.
Result<std::vector<PlacementItem>> prepare_operation(const Plan& plan, const fs::path& system_folder) {
  if (auto valid = validate_install_plan(plan); !valid) return valid.failure();
  if (auto checked = check_no_links(system_folder, system_folder); !checked) return checked.failure();
  const fs::path destination =
      plan.vendor_folder ? system_folder / std::string(engine::brand_folder_name) : system_folder;
  if (auto checked = check_no_links(destination, system_folder); !checked) return checked.failure();
  if (auto error = os::file_ops().create_directories(destination)) return fail(os::io_error_text(error));
  if (auto checked = check_no_links(destination, system_folder); !checked) return checked.failure();

  const std::string name = engine::bundle_file_name(plan.slug);
  const fs::path target = destination / name;
  if (auto checked = check_no_links(target, system_folder); !checked) return checked.failure();

  auto existing = os::file_ops().status(target);
  if (!existing.ok() && !os::is_not_found(existing.error)) {
    if (plan.require_absent) return fail(os::io_error_text(existing.error));
  }
  const bool target_exists = existing.ok();
  if (plan.require_absent && target_exists) return fail(std::string(restore_target_exists_sentence));

  if (plan.source) {
    if (auto checked = check_no_links(*plan.source); !checked) return checked.failure();
  }
  if (target_exists) {
    if (auto checked = check_replaced_copy(target, system_folder); !checked) return checked.failure();
  }

  std::vector<PlacementItem> items{PlacementItem{plan.source, target}};
  if (plan.migrate_legacy) {
    const fs::path legacy = system_folder / name;
    if (auto checked = check_no_links(legacy, system_folder); !checked) return checked.failure();
    auto legacy_status = os::file_ops().status(legacy);
    if (target_exists || !legacy_status.ok() || legacy_status.value.kind != os::FileKind::directory) {
      return fail(std::string(locations_changed_sentence));
    }
    if (auto checked = check_replaced_copy(legacy, system_folder); !checked) return checked.failure();
    items.push_back(PlacementItem{std::nullopt, legacy});
  }
  if (plan.source) {
    auto prestaged = prestage_source(*plan.source, target, plan.files);
    if (!prestaged) return prestaged.failure();
    items.front().prestaged = std::move(prestaged.value());
  }
  return items;
}

Result<Socket> connect_to_hub(std::uint16_t port) {
  auto connected = net::connect_loopback(port);
  if (!connected.ok()) return fail(os::io_error_text(connected.error));
  return std::move(connected.value);
}

std::chrono::microseconds micros(std::chrono::milliseconds value) { return value; }

}  // namespace

bool is_helper_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_helper_port(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<fs::path> prestage_source(const fs::path& source, const fs::path& target, const Manifest& files,
                                 const ManifestLimits& limits) {
  // NOTE: the source is read once: copied beside the target with every file hashed as it is written and
  // judged against the plan. The source lies in a folder of the Hub's user, so what it holds may change
  // at any time; the copy in the protected folder cannot.
  const auto failed = [&](const CopyFailure& failure) -> Error {
    if (failure.source_changed) return fail(std::string(source_changed_sentence));
    const std::string text =
        failure.thrown ? exception_text(failure.thrown) : os::io_error_text(failure.error);
    return fail(std::string(engine::could_not_prepare_prefix) + target.string() + ": " + text);
  };
  auto listed = list_source(source, files, limits);
  if (auto* failure = std::get_if<CopyFailure>(&listed)) return failed(*failure);
  auto root = os::open_folder(source);
  if (!root.ok()) return failed(moved_or_failed(root.error));
  const fs::path prestage = engine::stage_sibling(target, new_unique_id());
  RemovedAtExit staged(prestage, target.parent_path());
  StagingCopy copy(files, std::get<SourceListing>(listed));
  if (auto failure = copy.run(root.value, prestage)) return failed(*failure);
  staged.keep();
  return prestage;
}

Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, int fd,
                                             std::string_view nonce, const fs::path& system_folder) {
  std::vector<engine::Placement> placements;
  placements.reserve(items.size());
  // Every staged copy, under its first name and under the transaction's stage name, is deleted when the
  // operation ends, thrown or returned: after a success both names are free (nothing happens), after a
  // failure the transaction's roll-back has moved the new bundle back to its stage name.
  std::vector<std::unique_ptr<RemovedAtExit>> leftovers;
  for (const PlacementItem& item : items) {
    placements.push_back({item.source, item.target});
    if (item.prestaged)
      leftovers.push_back(std::make_unique<RemovedAtExit>(*item.prestaged, item.target.parent_path()));
  }

  const engine::StageCopy copy_stage = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    for (const PlacementItem& item : items) {
      if (!item.prestaged || item.source != from) continue;
      leftovers.push_back(std::make_unique<RemovedAtExit>(to, item.target.parent_path()));
      if (auto error = os::file_ops().rename_noreplace(*item.prestaged, to)) return error;
      kill_points::reach(kill_points::helper_staging_rename);
      return {};
    }
    return std::make_error_code(std::errc::no_such_file_or_directory);  // never staged: nothing to place
  };
  // The staged copy's files were judged against the plan as they were written (prestage_source); here
  // its new name must still hold no link.
  const engine::StageCheck check_stage = [&](const engine::Placement&, const fs::path& stage) {
    return check_no_links(stage, system_folder);
  };
  const engine::CommitStep commit = [&]() -> Result<void> {
    if (auto sent = write_helper_message(fd, plain_message(nonce, states::commit)); !sent) return sent;
    auto answer = read_helper_message(fd);
    if (!answer) return answer.failure();
    if (!nonces_equal(answer->nonce, nonce) || answer->state != states::commit)
      return fail(std::string(not_committed_sentence));
    return ok();
  };
  return engine::run_placement_transaction(placements, commit, check_stage, copy_stage);
}

Result<void> run_helper(std::string_view port_text, std::string_view nonce,
                        const ProtocolTimeouts& timeouts) {
  // Whatever the Hub's umask was, nothing this helper creates is writable by group or others.
  os::set_file_creation_mask(022);
  if (!is_helper_nonce(nonce)) return fail(std::string(invalid_handshake_sentence));
  const auto port = parse_helper_port(port_text);
  if (!port) return fail(std::string(invalid_port_sentence));

  auto connection = connect_to_hub(*port);
  if (!connection) return connection.failure();
  const int fd = connection->fd();
  const auto found = engine::system_vst3_folder();
  if (!found) return fail(std::string(no_system_folder_sentence));
  // Resolved once: every operation of the batch then acts in the same place, whatever happens to the
  // links above it meanwhile.
  const auto system_folder = resolve_ancestors(*found);
  if (!system_folder) return system_folder.failure();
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

    auto items = prepare_operation(plan, *system_folder);
    const Result<engine::Warnings> outcome = items ? execute_system_plan(*items, fd, nonce, *system_folder)
                                                   : Result<engine::Warnings>(items.failure());
    if (auto sent = write_helper_message(fd, done_message(nonce, outcome)); !sent) return sent;
  }
  return ok();
}

}  // namespace hub::elevated
