#include "elevated/helper_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/kill_points.h"
#include "core/unique_id.h"
#include "elevated/framing.h"
#include "elevated/nonce.h"
#include "elevated/plan_validation.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/sha256_pipeline.h"
#include "platform/net/listener.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/tree_walk.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t copy_piece = 1 << 20;
// A file of at least this many bytes is a large one: the walk hands it to the copiers before the small
// ones, and its pieces are hashed on a thread of their own while the next ones are read and written,
// so that one big executable does not finish alone at the end.
constexpr std::uint64_t large_file_bytes = 4 * copy_piece;
// Files are copied on a few threads: enough to keep the disk and the hash busy on a bundle with one
// large executable and some sample banks, while the walk opens the next files.
constexpr std::size_t max_copy_threads = 4;
// Files the walk has opened and no copier has taken yet (each holds a descriptor).
constexpr std::size_t max_open_files = 16;
constexpr std::size_t no_failure = SIZE_MAX;

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// One regular file the walk opened (beside its folder, never through a link), to be copied to `to`.
// `index` is its place in the walk, which decides which failure answers.
struct FileCopy {
  os::File in;
  std::uint32_t permissions = 0;
  std::uint64_t size = 0;
  fs::path to;
  std::string key;
  std::size_t index = 0;
};

// A copy of one tree: the walk (on the calling thread) creates the folders and opens the files; the
// copiers write and hash them. The walk goes over the tree twice: the first time it makes every check,
// creates the folders and hands over the large files, the second time the rest. The answer is the one a
// single pass in walk order would give: the failure of the earliest entry. Once an entry has failed,
// nothing after it in the walk is started, and copies of later files stop at their next piece; copies
// of earlier files run to their end, since one of them may still fail and answer first.
// NOTE: should the source change between the two walks, a file is copied twice (the second copy fails
// on the existing one) or not at all; either way the copy no longer matches the plan and is refused.
class TreeCopy {
 public:
  explicit TreeCopy(const ManifestLimits& limits) : limits_(limits) {}

  std::error_code run(const fs::path& from, const fs::path& to) {
    const std::size_t copiers =
        std::min<std::size_t>(max_copy_threads, std::max(1U, std::thread::hardware_concurrency()));
    {
      std::vector<std::jthread> threads;
      threads.reserve(copiers);
      const auto end_walk = [this] {
        {
          const std::lock_guard lock(mutex_);
          walk_done_ = true;
        }
        changed_.notify_all();
      };
      try {
        for (std::size_t i = 0; i < copiers; ++i)
          threads.emplace_back([this] { guarded([this] { copy_files(); }); });
      } catch (...) {
        end_walk();  // the copiers that started end before the exception leaves
        throw;
      }
      guarded([&] {
        walk(from, to, Pass::large_files);
        end_first_pass();
        walk(from, to, Pass::small_files);
      });
      end_walk();
    }  // joins the copiers
    if (exception_) std::rethrow_exception(exception_);
    if (failed_at_.load() != no_failure) return failure_;
    return {};
  }

  Manifest take_hashes() { return std::move(hashes_); }

 private:
  bool stopped_before(std::size_t index) const { return failed_at_.load() < index; }

  // Runs `work`; should it throw (OpenSSL out of memory, say), everything stops and the first exception
  // is thrown again by run() once every thread has ended.
  template <class Work>
  void guarded(Work work) {
    try {
      work();
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        if (!exception_) exception_ = std::current_exception();
      }
      record_failure(0, errno_code(ECANCELED));
    }
  }

  // Records the failure of the entry at `index`, keeping the earliest.
  void record_failure(std::size_t index, std::error_code error) {
    {
      const std::lock_guard lock(mutex_);
      if (index >= failed_at_.load()) return;
      failure_ = error;
      failed_at_.store(index);
    }
    changed_.notify_all();
  }

  enum class Pass { large_files, small_files };

  // One walk of the tree. The first pass judges every entry (a failure ends it, as it would end a single
  // pass), creates the folders and counts the files; the second, over what the first accepted, only opens
  // the small files.
  void walk(const fs::path& from, const fs::path& to, Pass pass) {
    const bool first = pass == Pass::large_files;
    os::TreeWalk walk(from);
    std::size_t index = 0;
    std::size_t files = 0;
    while (const os::TreeEntry* entry = walk.next()) {
      const std::size_t at = index++;
      if (failed_at_.load() <= at) return;
      if (!first) {
        // Judged by the first pass; its large files are on their way.
        if (entry->error || entry->status.kind != os::FileKind::regular ||
            entry->status.size >= large_file_bytes)
          continue;
      } else if (entry->depth > 0 && !entry->error && entry->status.kind == os::FileKind::regular &&
                 entry->status.size < large_file_bytes) {
        if (++files > limits_.max_files) return record_failure(at, errno_code(EFBIG));
        continue;
      }
      if (entry->error) return record_failure(at, entry->error);
      // The root must be a folder: opened as one without following a link, anything else is ENOTDIR.
      if (entry->depth == 0 && entry->status.kind != os::FileKind::directory)
        return record_failure(at, errno_code(ENOTDIR));
      const fs::path target = entry->relative.empty() ? to : to / entry->relative;
      if (!first) {
        open_and_queue(walk, target, entry->relative, at);
        continue;
      }
      switch (entry->status.kind) {
        case os::FileKind::directory:
          if (auto error = os::file_ops().create_directories(target)) return record_failure(at, error);
          if (entry->folder_error) return record_failure(at, entry->folder_error);
          continue;
        case os::FileKind::regular:
          break;
        case os::FileKind::symlink:
          return record_failure(at, errno_code(ELOOP));
        case os::FileKind::other:
          return record_failure(at, errno_code(ENOTSUP));
      }
      if (++files > limits_.max_files) return record_failure(at, errno_code(EFBIG));
      open_and_queue(walk, target, entry->relative, at);
    }
  }

  // Opens the walk's current file and queues it for the copiers, once fewer than max_open_files wait.
  void open_and_queue(const os::TreeWalk& walk, const fs::path& target, const std::string& key,
                      std::size_t at) {
    // The open does not block: should a FIFO have replaced the file since the listing, it must not hang.
    auto in = walk.open_file();
    if (!in.ok()) return record_failure(at, in.error);
    auto info = os::status_of(in.value);
    if (!info.ok()) return record_failure(at, info.error);
    if (info.value.kind != os::FileKind::regular) return record_failure(at, errno_code(ENOTSUP));
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, at] { return queue_.size() < max_open_files || stopped_before(at + 1); });
    if (stopped_before(at + 1)) return;
    queue_.push_back(FileCopy{std::move(in.value), info.value.permissions, info.value.size, target, key, at});
    lock.unlock();
    changed_.notify_all();
  }

  void end_first_pass() {
    {
      const std::lock_guard lock(mutex_);
      first_pass_done_ = true;
    }
    changed_.notify_all();
  }

  // The copiers wait for the first pass to have queued every large file (it only lists, so it is soon
  // done), or for a full queue, and then take the largest of them first: the longest copy starts at once
  // rather than after whatever large files the walk met before it.
  bool may_take() const {
    return walk_done_ || (!queue_.empty() && (first_pass_done_ || queue_.size() >= max_open_files));
  }

  void copy_files() {
    // One buffer and one hashing pipeline per copier, for all its files: made here, while the walk
    // lists the tree, rather than when the first large file arrives. The buffer is left uninitialised,
    // as the pipeline's are: a small file then touches only the pages it fills.
    const auto piece = std::make_unique_for_overwrite<char[]>(copy_piece);
    crypto::Sha256Pipeline pipeline(copy_piece);
    crypto::Sha256 sha;
    while (true) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return may_take(); });
      if (queue_.empty()) return;
      // The largest waiting file when it is a large one; the small ones in walk order, so that a failure
      // early in the walk still stops the copy soon.
      auto taken = std::max_element(queue_.begin(), queue_.end(),
                                    [](const FileCopy& a, const FileCopy& b) { return a.size < b.size; });
      if (taken->size < large_file_bytes) taken = queue_.begin();
      FileCopy file = std::move(*taken);
      queue_.erase(taken);
      lock.unlock();
      changed_.notify_all();
      if (stopped_before(file.index)) continue;
      const bool large = file.size >= large_file_bytes;
      if (auto error = large ? copy_file(file, pipeline) : copy_file(file, piece.get(), sha)) {
        if (error != std::errc::operation_canceled) record_failure(file.index, error);
      }
    }
  }

  // Copies a small file, hashing each piece as it is written. ECANCELED: stopped by an earlier failure.
  std::error_code copy_file(FileCopy& file, char* piece, crypto::Sha256& sha) {
    auto error = copy_file(
        file, [&] { return std::span<char>(piece, copy_piece); },
        [&](std::string_view bytes) { sha.update(bytes); }, [&] { return sha.finish_hex(); });
    if (error) (void)sha.finish();  // a file given up part way must not run into the next one's digest
    return error;
  }

  // Copies a large file, its pieces hashed on the pipeline's thread while the next ones are read and
  // written.
  std::error_code copy_file(FileCopy& file, crypto::Sha256Pipeline& pipeline) {
    auto error = copy_file(
        file, [&] { return pipeline.next_buffer(); },
        [&](std::string_view bytes) { pipeline.hand_over(bytes.size()); },
        [&] { return pipeline.finish_hex(); });
    if (error) pipeline.discard();  // a file given up part way must not run into the next one's digest
    return error;
  }

  // The copy itself: `buffer` gives the next piece to read into, `hash` takes it once written, and
  // `digest` ends the file's hash.
  template <class Buffer, class Hash, class Digest>
  std::error_code copy_file(FileCopy& file, Buffer buffer, Hash hash, Digest digest) {
    os::FileOps& ops = os::file_ops();
    auto out = ops.create_exclusive(file.to);
    if (!out.ok()) return out.error;
    // Only the permission bits: a set-id bit has no business in a machine-wide plugin folder.
    if (auto error = os::set_permissions(out.value, file.permissions & 0777)) return error;
    while (true) {
      if (stopped_before(file.index)) return errno_code(ECANCELED);
      const std::span<char> piece = buffer();
      const auto got = os::read_some(file.in, piece.data(), piece.size());
      if (!got.ok()) return got.error;
      if (got.value == 0) break;
      const auto count = static_cast<std::uint64_t>(got.value);
      const std::uint64_t before = bytes_.fetch_add(count);
      if (before + count < before || before + count > limits_.max_bytes) return errno_code(EFBIG);
      const std::string_view bytes(piece.data(), got.value);
      if (auto error = ops.write_all(out.value, bytes)) return error;
      // Hashed once written: the digest is the one of the bytes written.
      hash(bytes);
    }
    if (auto error = ops.close(out.value)) return error;
    std::string hex = digest();
    {
      const std::lock_guard lock(mutex_);
      hashes_[file.key] = std::move(hex);
    }
    kill_points::reach(kill_points::helper_staging_copy);
    return {};
  }

  const ManifestLimits& limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileCopy> queue_;  // at most max_open_files
  bool first_pass_done_ = false;
  bool walk_done_ = false;
  std::atomic<std::size_t> failed_at_{no_failure};
  std::error_code failure_;  // of the entry at failed_at_
  std::atomic<std::uint64_t> bytes_{0};
  Manifest hashes_;
  std::exception_ptr exception_;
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
Result<std::vector<PlacementItem>> prepare_operation(const Plan& plan, const fs::path& system_folder,
                                                     HashingCopy& copy) {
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
    auto prestaged = prestage_source(*plan.source, target, plan.files, copy);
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
                                 HashingCopy& copy) {
  // NOTE: the source is read once: copied beside the target with every file hashed as it is written,
  // and that copy is judged against the plan. The source lies in a folder of the Hub's user, so what
  // it holds may change at any time; the copy in the protected folder cannot.
  const fs::path prestage = engine::stage_sibling(target, new_unique_id());
  const std::error_code error = copy(source, prestage);
  auto written = copy.written(prestage);
  if (error || !written || *written != files) {
    (void)engine::remove_tree_within(prestage, target.parent_path());
    if (error && error.value() != ENOTSUP && error.value() != ELOOP && error.value() != EFBIG)
      return fail(std::string(engine::could_not_prepare_prefix) + target.string() + ": " +
                  os::io_error_text(error));
    return fail(std::string(source_changed_sentence));
  }
  return prestage;
}

std::error_code HashingCopy::operator()(const fs::path& from, const fs::path& to) {
  written_.erase(to);
  TreeCopy copy(limits_);
  if (auto error = copy.run(from, to)) return error;
  written_[to] = copy.take_hashes();
  return {};
}

std::error_code HashingCopy::move_copy(const fs::path& from, const fs::path& to) {
  if (auto error = os::file_ops().rename_noreplace(from, to)) return error;
  auto found = written_.find(from);
  if (found != written_.end()) {
    written_[to] = std::move(found->second);
    written_.erase(found);
  }
  return {};
}

std::optional<Manifest> HashingCopy::written(const fs::path& to) const {
  auto found = written_.find(to);
  if (found == written_.end()) return std::nullopt;
  return found->second;
}

Result<engine::Warnings> execute_system_plan(const std::vector<PlacementItem>& items, const Plan& plan,
                                             int fd, std::string_view nonce, HashingCopy& copy,
                                             const fs::path& system_folder) {
  std::vector<engine::Placement> placements;
  placements.reserve(items.size());
  for (const PlacementItem& item : items) placements.push_back({item.source, item.target});

  const engine::StageCopy copy_stage = [&](const fs::path& from, const fs::path& to) {
    for (const PlacementItem& item : items) {
      if (item.prestaged && item.source == from) return copy.move_copy(*item.prestaged, to);
    }
    return copy(from, to);
  };
  const engine::StageCheck check_stage = [&](const engine::Placement&,
                                             const fs::path& stage) -> Result<void> {
    if (auto checked = check_no_links(stage, system_folder); !checked) return checked;
    auto written = copy.written(stage);
    if (!written || *written != plan.files) return fail(std::string(staged_integrity_sentence));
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
  auto outcome = engine::run_placement_transaction(placements, commit, check_stage, copy_stage);
  for (const PlacementItem& item : items) {
    // Only when the transaction stopped before its staging step; otherwise it was renamed away.
    if (item.prestaged) (void)engine::remove_tree_within(*item.prestaged, item.target.parent_path());
  }
  return outcome;
}

Result<void> run_helper(std::string_view port_text, std::string_view nonce,
                        const ProtocolTimeouts& timeouts) {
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

    HashingCopy copy;
    auto items = prepare_operation(plan, *system_folder, copy);
    const Result<engine::Warnings> outcome =
        items ? execute_system_plan(*items, plan, fd, nonce, copy, *system_folder)
              : Result<engine::Warnings>(items.failure());
    if (auto sent = write_helper_message(fd, done_message(nonce, outcome)); !sent) return sent;
  }
  return ok();
}

}  // namespace hub::elevated
