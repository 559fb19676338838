#include "engine/bundle_verify.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/kill_points.h"
#include "engine/commit_journal.h"
#include "platform/base/exception_text.h"
#include "platform/base/spare_threads.h"
#include "platform/base/utf8.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::engine {
namespace {

constexpr std::size_t digest_piece_bytes = 65'536;

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// A path that names nothing: the entry, or a folder on its way, is not there.
bool is_absent(const std::error_code& error) {
  return os::is_not_found(error) || error == std::errc::not_a_directory;
}

// Copies one entry as a file: the contents of what `from` names (a file link gives its target's), into a
// new file at `to`. A folder (a folder link) or anything that is not a regular file is refused with its
// error rather than read: a FIFO would block the copy and a device has no bundle content.
std::error_code copy_one_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The open does not block, so that opening a FIFO cannot hang; it changes nothing for a regular file.
  auto source = os::open_for_reading(from, os::Links::follow);
  if (!source.ok()) return source.error;
  auto info = os::status_of(source.value);
  if (!info.ok()) return info.error;
  if (info.value.kind == os::FileKind::directory) return errno_code(EISDIR);
  if (info.value.kind != os::FileKind::regular) return errno_code(EINVAL);

  os::FileOps& ops = os::file_ops();
  auto created = ops.create_exclusive(to);
  if (!created.ok()) return created.error;
  os::File target = std::move(created.value);
  // Keep the executable bits of the bundle's files; never setuid, setgid or sticky.
  if (auto error = os::set_permissions(target, info.value.permissions & 0777)) return error;

  if (auto error = os::copy_contents(source.value, target)) return error;
  return ops.close(target);
}

// executable_sha256 as lower-case hex, the form in which the extraction hands its digests over.
Result<std::string> executable_sha256_hex(const std::filesystem::path& file) {
  auto digest = executable_sha256(file);
  if (!digest.ok()) return digest.failure();
  return crypto::to_hex(*digest);
}

// The digest of the placement's executable that the extraction took, when it took one: that of the very
// bytes it wrote and checked. One of no bytes answers as an empty executable read from disk would.
std::optional<Result<std::string>> known_source_digest(const Placement& placement,
                                                       const std::filesystem::path& executable) {
  const auto found =
      placement.source_digests.find(executable.lexically_relative(*placement.source).generic_string());
  if (found == placement.source_digests.end()) return std::nullopt;
  if (found->second == crypto::sha256_hex(std::string_view()))
    return fail(std::string(executable_empty_sentence));
  return found->second;
}

}  // namespace

TextMap apply_record_change(TextMap records, const RecordChange& change) {
  for (const std::string& key : change.erase) records.erase(key);
  for (const auto& [key, value] : change.set) records.insert_or_assign(key, value);
  return records;
}

Result<std::filesystem::path> bundle_executable_path(const std::filesystem::path& bundle) {
  const std::filesystem::path stem = bundle.stem();
  if (stem.empty() || !is_valid_utf8(stem.native()))
    return fail(std::string(invalid_bundle_filename_sentence));
  return bundle / std::filesystem::path(bundle_executable_folder) / (stem.native() + ".vst3");
}

Result<crypto::Sha256Digest> executable_sha256(const std::filesystem::path& file) {
  // The open does not block: an executable that is a FIFO fails on its first read instead of hanging
  // the worker.
  auto opened = os::open_for_reading(file, os::Links::follow);
  if (!opened.ok()) {
    return fail(std::string(executable_unreadable_prefix) + file.string() + ": " +
                os::io_error_text(opened.error));
  }
  crypto::Sha256 hasher;
  std::array<char, digest_piece_bytes> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const auto got = os::read_some(opened.value, buffer.data(), buffer.size());
    if (!got.ok()) return fail(os::io_error_text(got.error));
    if (got.value == 0) break;
    hasher.update(std::string_view(buffer.data(), got.value));
    total += static_cast<std::uint64_t>(got.value);
  }
  if (total == 0) return fail(std::string(executable_empty_sentence));
  return hasher.finish();
}

Result<void> verify_installed_binary(const std::vector<Placement>& placements) {
  for (const Placement& placement : placements) {
    if (!placement.source) {
      // Gone means nothing there without following links: a dangling link is still an entry in the
      // plugin folder, and a metadata error is not evidence that the bundle went away.
      auto status = os::file_ops().status(placement.destination);
      if (status.ok()) return fail(std::string(still_exists_prefix) + placement.destination.string());
      if (!is_absent(status.error)) return fail(os::io_error_text(status.error));
      continue;
    }
    auto source_executable = bundle_executable_path(*placement.source);
    if (!source_executable.ok()) return source_executable.failure();
    // The extracted executable's digest is the extraction's when it took one; otherwise it is read on a
    // second thread while this one hashes the installed executable (or on this one, after it, when the
    // system starts no thread). The failures are still judged in order, source first.
    std::optional<Result<std::string>> source_digest = known_source_digest(placement, *source_executable);
    std::exception_ptr source_exception;
    auto installed_executable = bundle_executable_path(placement.destination);
    std::optional<Result<std::string>> installed_digest;
    const auto read_source = [&] {
      try {
        source_digest.emplace(executable_sha256_hex(*source_executable));
      } catch (...) {
        source_exception = std::current_exception();
      }
    };
    {
      std::optional<std::jthread> source_reader;
      if (!source_digest) source_reader = start_spare_thread(read_source);
      if (installed_executable.ok()) installed_digest.emplace(executable_sha256_hex(*installed_executable));
    }
    if (!source_digest && !source_exception) read_source();
    // What the reader threw is the source's failure; kept without allocating there, told here.
    if (source_exception) {
      return fail(std::string(executable_unreadable_prefix) + source_executable->string() + ": " +
                  exception_text(source_exception));
    }
    if (!source_digest->ok()) return source_digest->failure();
    if (!installed_executable.ok()) return installed_executable.failure();
    if (!installed_digest->ok()) return installed_digest->failure();
    if (**source_digest != **installed_digest) {
      return fail(std::string(binary_mismatch_prefix) + placement.destination.string());
    }
  }
  return ok();
}

Result<void> perform_commit_work(const CommitWork& work) {
  if (auto verified = verify_installed_binary(work.placements); !verified.ok()) return verified;
  auto records = load_installed_versions_for_change(work.app);
  if (!records.ok()) return records.failure();
  if (work.journalled) {
    if (auto noted = note_pending_commit(work, *records); !noted) return noted;
  }
  auto saved = save_installed_versions(work.app, apply_record_change(std::move(*records), work.records));
  if (saved && work.journalled) kill_points::reach(kill_points::hub_after_commit_record);
  return saved;
}

std::error_code copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to) {
  os::FileOps& ops = os::file_ops();
  if (auto error = ops.create_directories(to)) return error;
  std::error_code error;
  std::filesystem::directory_iterator entries(from, error);
  if (error) return error;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    const std::filesystem::path& entry = entries->path();
    const std::filesystem::path target = to / entry.filename();
    auto status = ops.status(entry);
    if (!status.ok()) return status.error;
    // Only a real folder is walked into; a link to a folder goes to the file copy, which refuses it.
    const std::error_code copied = status.value.kind == os::FileKind::directory
                                       ? copy_dir_recursive(entry, target)
                                       : copy_one_file(entry, target);
    if (copied) return copied;
  }
  return error;
}

}  // namespace hub::engine
