// Deterministic demo releases of the maker's products: the ZIP archive of a release, byte for byte the
// same on every run and every machine, holding a well-formed VST3 bundle. The build's built-in pinned
// list (hub/pinned_releases.inc), the demo site and the test fixtures all take their archives from
// here, so the digests the Hub expects and the archives it is served can never drift apart.
// Pure functions of their arguments; any thread. Nothing here reads the clock, the environment or the
// disk. Throws std::runtime_error only when a compression library fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub::demo {

// One release of the built-in pinned list and the platform keys it carries.
struct PinnedRelease {
  std::string_view slug;
  std::string_view version;
  std::array<std::string_view, 3> platforms;  // empty entries unused
};

// The six releases that the Hub knows without the catalog's `artifacts`.
inline constexpr std::array<PinnedRelease, 6> pinned_releases{{
    {"TALVIRON", "1.0.1", {"mac", "win", ""}},
    {"BXLM", "0.2.1", {"mac", "win", ""}},
    {"PLVQ", "0.1.1", {"mac", "win", ""}},
    {"FLWMT", "0.1.1", {"mac", "win", ""}},
    {"KRNQ", "1.0.1", {"mac", "win", "linux"}},
    {"ZVRNK", "0.1.1", {"mac", "win", ""}},
}};

// One file or folder of a demo bundle, as it lies in the archive.
struct DemoFile {
  std::string name;  // "/"-separated, a folder's name ends in "/"
  std::string data;
};

// The display name of a slug by the product table; an unknown slug is its own name.
std::string demo_display_name(std::string_view slug);

// The Windows executable of the demo release: a PE-looking blob whose bytes depend on the slug, the
// version and the platform only.
std::string demo_executable(std::string_view slug, std::string_view version,
                            std::string_view platform = "win");

// Where the executable lies inside the archive for `platform`: for "win"
// "<Display Name>.vst3/Contents/x86_64-win/<Display Name>.vst3"; "mac" Contents/MacOS/<Display Name>;
// "linux" Contents/x86_64-linux/<Display Name>.so.
std::string demo_executable_entry(std::string_view slug, std::string_view platform = "win");

// The entries of the demo bundle in archive order: the folders, the executable, moduleinfo.json (and
// Info.plist for "mac"), a license text and a few factory presets.
std::vector<DemoFile> demo_bundle_files(std::string_view slug, std::string_view version,
                                        std::string_view platform = "win");

// The whole ZIP archive of the release (deflate, DOS attributes, a fixed date), the same bytes on every
// run.
std::string demo_archive(std::string_view slug, std::string_view version, std::string_view platform = "win");

// One line of hub/pinned_releases.inc per pinned release and platform, in the order of
// pinned_releases: {"<SLUG>", "<version>", "<platform>", "<sha256 hex>", <size>},
std::string pinned_list_text();

}  // namespace hub::demo
