/*
 * Appends one line per call to a file named by a test override, which is read once per process.
 */
#include "app/trace.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "core/overrides.h"

namespace hub::app {

void trace_line(std::string_view what, std::string_view subject) {
  static const std::optional<std::string> trace_file = test_override("OSTREVAN_HUB_TRACE_COMMANDS");
  if (!trace_file) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (std::FILE* out = std::fopen(trace_file->c_str(), "a")) {
    // The lengths are passed because a string_view need not end in a null character.
    std::fprintf(out, "%.*s %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(subject.size()), subject.data());
    std::fclose(out);
  }
}

}  // namespace hub::app
