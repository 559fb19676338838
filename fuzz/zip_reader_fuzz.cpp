// libFuzzer target of the ZIP reader: open, list, read every entry and extract into a private temp folder
// that is removed afterwards. Also checks that extraction wrote nothing beside its destination.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/zip/zip.h"

namespace {

namespace fs = std::filesystem;

// A fresh sandbox per input, removed before returning: libFuzzer may end the process without running
// static destructors, so nothing is kept across inputs.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "hub-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = hub::zip::Archive::open(std::span<const std::uint8_t>(data, size));
  if (!archive) return 0;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const auto& info = archive->entry(i);
    (void)hub::zip::is_enclosed_name(info.name);
    auto bytes = archive->read_entry(i, 1u << 20);
    (void)bytes;
  }
  const Sandbox sandbox;
  const fs::path out = sandbox.path() / "out";
  if (!fs::create_directory(out)) abort();
  auto done = archive->extract_all(out, {.limit_bytes = 4u << 20, .threads = 1});
  if (!done && done.error().empty()) abort();  // every failure must carry a sentence
  for (const auto& entry : fs::directory_iterator(sandbox.path())) {
    if (entry.path() != out) abort();  // something was written outside the destination
  }
  return 0;
}
