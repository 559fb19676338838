// 7-Zip and Info-ZIP's `zip` for test fixtures that our ZIP writer cannot encode (deflate64) or that must
// come from another archiver (LZMA as 7-Zip writes it, names as each archiver stores them). Test code only;
// each call packs in a temp folder of its own that is removed before it returns. Throws std::runtime_error
// when the archiver is missing or fails.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hub::test {

// 7-Zip's command ("7zz" or "7z") when installed, else empty; tests that need it skip without it.
std::string find_7zip();

// Runs 7-Zip to pack `files` (name → contents) with `method` (such as "Deflate64" or "LZMA") and returns
// the archive; throws when 7-Zip fails.
std::string seven_zip_archive(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& method);

// Runs Info-ZIP's `zip` (in the C.UTF-8 locale, as on a usual Linux desktop) to pack `files` and returns
// the archive; throws when `zip` is missing or fails.
std::string info_zip_archive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace hub::test
