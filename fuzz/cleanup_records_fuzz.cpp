// libFuzzer target of the readers of files that sit in plugin folders and in the quarantine: the
// version in a bundle's Info.plist and moduleinfo.json, and a backup's record.json. Nothing here may
// crash, hang or read out of bounds; a record that reads back must write out and read again the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cleanup/quarantine.h"
#include "cleanup/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)hub::cleanup::version_from_plist(text);
  if (auto version = hub::cleanup::version_from_moduleinfo(text)) {
    // A version found on a line never carries the line's end.
    if (version->find('\n') != std::string_view::npos) __builtin_trap();
  }

  auto backup = hub::cleanup::read_backup(text);
  if (backup) {
    auto written = hub::cleanup::record_text(*backup);
    if (written) {
      auto again = hub::cleanup::read_backup(*written);
      if (!again || !(*again == *backup)) __builtin_trap();
    }
  }
  return 0;
}
