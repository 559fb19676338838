// Kill points: named steps of a bundle change at which a test-configuration process kills itself with
// SIGKILL, so that the whole-program crash tests cut a placement off at an exact moment instead of
// at a random one. The step comes from kill_step() (core/overrides.h), which is always none outside the
// test configuration, so in the product every call here is a no-op. Any thread; the helper process
// inherits the setting with its environment and reaches the placement steps itself.
// It must never do anything but return or end the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace hub::kill_points {

// The placement (in place and in the elevated helper, which runs the same transaction).
// After the swap's first half: the old bundle (if any) moved to its backup name, the stage not yet moved
// into place; in the helper this is the step between backup and activation.
inline constexpr std::string_view after_backup = "after-backup";
// After the stage was moved into place, before the commit step.
inline constexpr std::string_view after_activation = "after-activation";
// After the commit step: in place the record is saved; in the helper the Hub has saved it.
inline constexpr std::string_view after_record_save = "after-record-save";
// Halfway through deleting the backup after a successful commit.
inline constexpr std::string_view backup_delete_halfway = "backup-delete-halfway";
// The elevated helper's own staging copy, after its first file was written.
inline constexpr std::string_view helper_staging_copy = "helper-staging-copy";
// The elevated helper's complete staging copy, just renamed to the transaction's stage name.
inline constexpr std::string_view helper_staging_rename = "helper-staging-rename";

// The Hub on the protected road (the helper never reaches these).
// The extraction of a bundle bound for the machine-wide folder, once a file of it is written and hashed.
inline constexpr std::string_view hub_extraction = "hub-extraction";
// The helper's session of the batch is open (approval given, "ready" read), no operation sent yet.
inline constexpr std::string_view hub_after_helper_start = "hub-after-helper-start";
// The operation's plan was sent to the helper, before its first answer is read.
inline constexpr std::string_view hub_after_plan_sent = "hub-after-plan-sent";
// The commit check saved the new install record, before the Hub answers "commit".
inline constexpr std::string_view hub_after_commit_record = "hub-after-commit-record";
// The Hub answered the helper's commit request, before it reads the helper's "done".
inline constexpr std::string_view hub_after_commit_answer = "hub-after-commit-answer";

// Plugin cleanup's quarantine of a copy in the machine-wide folder: the backup copy is made and checked,
// the helper not yet started.
inline constexpr std::string_view quarantine_copied = "quarantine-copied";

// Kills the process when the kill step is `step`; otherwise returns at once.
void reach(std::string_view step);

// Counts the removals of one tree deletion and kills the process once half of the tree's entries are
// gone, when the kill step is `step`. Unarmed (the usual case) it costs one look at the setting.
class HalfwayThrough {
 public:
  HalfwayThrough(std::string_view step, const std::filesystem::path& tree);
  // One entry of the tree was removed.
  void removed();

 private:
  std::size_t total_ = 0;  // 0: not armed
  std::size_t removed_ = 0;
};

}  // namespace hub::kill_points
