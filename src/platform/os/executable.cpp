/*
 * Tells where the running program's file lies and whether an uninstall script sits beside it. A
 * process-wide pointer, null until a guard sets it, wins over the /proc link, and each guard puts
 * back the pointer it found, so nested guards must end in reverse order.
 */
#include "platform/os/executable.h"

#include <atomic>
#include <system_error>

#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::os {
namespace {

std::atomic<const std::filesystem::path*> placed{nullptr};

}  // namespace

Result<std::filesystem::path> running_executable() {
  if (const auto* path = placed.load()) return *path;
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(io_error_text(error));
  return path;
}

bool has_uninstall_file(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return false;
  const auto status = file_ops().status(executable.parent_path() / std::string(uninstall_file_name));
  return status.ok() && status.value.kind == FileKind::regular;
}

ScopedRunningExecutable::ScopedRunningExecutable(std::filesystem::path path)
    : previous_(placed.load()), path_(std::move(path)) {
  // Points into the guard itself, which can be neither copied nor moved.
  placed.store(&path_);
}

ScopedRunningExecutable::~ScopedRunningExecutable() { placed.store(previous_); }

}  // namespace hub::os
