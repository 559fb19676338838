// The fixture of the quarantine and restore suites: a temp machine with the custom folder selected,
// GRANVEK's bundle in the per-user and the custom folder, and the cleanup's protected road with the real
// executable of this build tree as the helper, started through the recording launch seam. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app/cleanup_commands.h"
#include "cleanup/cleanup_env.h"
#include "cleanup/quarantine.h"
#include "elevated/elevated_env.h"

namespace hub::test {

class TwoCopiesTest : public ::testing::Test {
 public:
  TwoCopiesTest() {
    machine.select_custom_folder();
    write_bundle(user_copy());
    write_bundle(custom_copy());
  }

  std::filesystem::path user_copy() const { return machine.user_folder() / "GRANVEK.vst3"; }
  std::filesystem::path custom_copy() const { return machine.custom_folder() / "GRANVEK.vst3"; }
  std::filesystem::path system_copy() const { return machine.system_folder() / "Ostrevan" / "GRANVEK.vst3"; }
  std::filesystem::path quarantine() const { return cleanup::quarantine_dir(machine.app()).value(); }

  // Quarantines `copy`, keeping `kept`, after a fresh scan, with the fingerprint the scan saw.
  Result<cleanup::Backup> quarantine_path(const std::filesystem::path& copy,
                                          const std::filesystem::path& kept) {
    const cleanup::ScanResult scan = scan_machine(machine);
    const cleanup::CleanupEntry entry = entry_at(scan, copy);
    return cleanup::quarantine_copy(scan.entries, entry.id, entry_at(scan, kept).id,
                                    entry.fingerprint.value_or(""), quarantine(), system);
  }

  Machine machine;
  RecordingElevator elevator;
  cleanup::SystemCopies system = app::elevated_system_copies(test_batch_config());
};

}  // namespace hub::test
