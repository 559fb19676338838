#include "app/helper_entry.h"

#include "app/trace.h"
#include "elevated/helper_process.h"
#include "platform/os/elevation.h"
#include "platform/os/system.h"

namespace hub::app {

EntryKind classify_arguments(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] != os::helper_switch) return EntryKind::hub;
  return argv.size() == 3 ? EntryKind::helper : EntryKind::helper_bad_args;
}

bool run_vst3_helper(const std::string& socket) {
  // The helper's boundary: its sentence is dropped (nobody would read it) and nothing escapes as an
  // exception; the exit code alone tells the outcome.
  try {
    return elevated::run_helper_with_input(socket, os::standard_input).ok();
  } catch (...) {
    return false;
  }
}

std::optional<int> run_helper_entry(const std::vector<std::string>& argv) {
  // NOTE: deep trees are walked on several threads at once, each holding a share of the descriptors;
  // the soft limit that many systems still set (1,024) is far below the hard one. A limit that cannot be
  // raised is kept: the scan sizes its share from whatever limit the process has.
  (void)os::raise_open_file_limit();
  switch (classify_arguments(argv)) {
    case EntryKind::helper:
      trace_line("helper", argv[2]);
      return run_vst3_helper(argv[2]) ? 0 : 1;
    case EntryKind::helper_bad_args:
      return 1;
    case EntryKind::hub:
      break;
  }
  return std::nullopt;
}

}  // namespace hub::app
