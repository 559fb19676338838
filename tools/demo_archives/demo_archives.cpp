/*
 * Builds each demo release in memory from its slug, version and platform alone. Hashes of these
 * seed the filler bytes of executables and presets, the bundle builder lays out folders, binary,
 * metadata and presets in a fixed order, and the archive builder zips that list. The pinned list
 * then digests those same archives, so a change to a seed, text, entry order or compression
 * setting here changes the digests too. No state is kept between calls.
 */
#include "demo_archives/demo_archives.h"

#include <cstdio>

#include "engine/products.h"
#include "platform/crypto/sha256.h"
#include "zip_writer/zip_writer.h"

namespace hub::demo {
namespace {

// FNV-1a: a stable seed from text, the same on every machine (std::hash promises no such thing).
std::uint64_t stable_hash(std::string_view text, std::uint64_t basis = 0xcbf29ce484222325ull) {
  std::uint64_t hash = basis;
  for (const char c : text) {
    // The cast keeps the result the same where char is signed: a byte such as 0xE9 would otherwise
    // be sign-extended and flip the upper 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string release_key(std::string_view slug, std::string_view version, std::string_view platform) {
  std::string key(slug);
  key += '@';
  key += version;
  key += '/';
  key += platform;
  return key;
}

std::string hex64(std::uint64_t value) {
  // Sixteen digits and the terminating zero; small values are padded with zeros, so the width is
  // fixed.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// A class id in the 32-hex-digit form of moduleinfo.json.
std::string class_id(std::string_view slug) {
  // Two hashes of the same slug from different bases give 16 digits each. The version is left out,
  // so a product keeps its id across releases.
  return hex64(stable_hash(slug)) + hex64(stable_hash(slug, 0x84222325cbf29ce4ull));
}

// The slug's display name and the version go in unescaped, so neither may hold a quote, a
// backslash or a control character.
std::string module_info(std::string_view slug, std::string_view version) {
  const std::string name = demo_display_name(slug);
  std::string text;
  text += "{\n";
  text += "  \"Name\": \"" + name + "\",\n";
  text += "  \"Version\": \"" + std::string(version) + "\",\n";
  text += "  \"Factory Info\": {\n";
  text += "    \"Vendor\": \"Ostrevan\",\n";
  text += "    \"URL\": \"https://www.ostrevan.com\",\n";
  text += "    \"E-Mail\": \"support@ostrevan.com\",\n";
  text +=
      "    \"Flags\": {\n      \"Unicode\": true,\n      \"Classes Discardable\": false,\n"
      "      \"Component Non Discardable\": false\n    }\n";
  text += "  },\n";
  text += "  \"Compatibility\": [],\n";
  text += "  \"Classes\": [\n    {\n";
  text += "      \"CID\": \"" + class_id(slug) + "\",\n";
  text += "      \"Category\": \"Audio Module Class\",\n";
  text += "      \"Name\": \"" + name + "\",\n";
  text += "      \"Vendor\": \"Ostrevan\",\n";
  text += "      \"Version\": \"" + std::string(version) + "\",\n";
  text += "      \"SDKVersion\": \"VST 3.7.9\",\n";
  text += "      \"Sub Categories\": [\"Fx\"],\n";
  text += "      \"Class Flags\": 0,\n";
  text += "      \"Cardinality\": 2147483647,\n";
  text += "      \"Snapshots\": []\n";
  text += "    }\n  ]\n}\n";
  return text;
}

// Name, slug and version are inserted as they are, so they must hold no XML markup characters such
// as "&" or "<".
std::string info_plist(std::string_view slug, std::string_view version) {
  const std::string name = demo_display_name(slug);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key><string>" +
         name + "</string>\n  <key>CFBundleIdentifier</key><string>com.ostrevan." + std::string(slug) +
         "</string>\n  <key>CFBundlePackageType</key><string>BNDL</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" +
         std::string(version) + "</string>\n</dict>\n</plist>\n";
}

// A factory preset: a small header and parameter block, different per preset and release.
std::string preset(std::string_view slug, std::string_view version, int index) {
  std::string data = "VST3";
  data += class_id(slug);
  // "preset" takes the platform's place in the key, so a release has the same presets on every
  // platform, while the index gives each its own seed.
  const std::string key = release_key(slug, version, "preset") + std::to_string(index);
  // Indexes 1, 2 and 3 ask for 640, 768 and 896 bytes.
  data += test::binary_like_bytes(512 + 128 * static_cast<std::size_t>(index), stable_hash(key));
  return data;
}

}  // namespace

std::string demo_display_name(std::string_view slug) {
  for (const auto& product : engine::products) {
    if (product.slug == slug) return std::string(product.display_name);
  }
  return std::string(slug);
}

// The header's length is passed explicitly because its literal holds zero bytes, and a plain C
// string would end at the first one.
std::string demo_executable(std::string_view slug, std::string_view version, std::string_view platform) {
  const std::string key = release_key(slug, version, platform);
  const std::uint64_t seed = stable_hash(key);
  // A DOS stub and PE signature up front, as a Windows DLL starts; the rest compresses like code.
  std::string data("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF\0\0", 16);
  // The seed sets the length as well as the content: 49152 bytes plus 0 to 16383, so 65535 at
  // most.
  data += test::binary_like_bytes(48 * 1024 + seed % 16384, seed);
  data += "\nOstrevan " + demo_display_name(slug) + " " + std::string(version) + "\n";
  return data;
}

std::string demo_executable_entry(std::string_view slug, std::string_view platform) {
  const std::string name = demo_display_name(slug);
  const std::string bundle = name + ".vst3/Contents/";
  if (platform == "mac") return bundle + "MacOS/" + name;
  if (platform == "linux") return bundle + "x86_64-linux/" + name + ".so";
  // Any platform other than "mac" and "linux" gets the Windows layout, an unknown or empty one
  // included.
  return bundle + "x86_64-win/" + name + ".vst3";
}

std::vector<DemoFile> demo_bundle_files(std::string_view slug, std::string_view version,
                                        std::string_view platform) {
  const std::string name = demo_display_name(slug);
  const std::string bundle = name + ".vst3/";
  const std::string executable = demo_executable_entry(slug, platform);
  // Keeps the last slash, which marks the entry as a folder: "X.vst3/Contents/x86_64-win/X.vst3"
  // gives "X.vst3/Contents/x86_64-win/".
  const std::string executable_folder = executable.substr(0, executable.rfind('/') + 1);

  // Each folder is listed before what it contains, with a name ending in "/" and no data.
  std::vector<DemoFile> files;
  files.push_back({bundle, {}});
  files.push_back({bundle + "Contents/", {}});
  files.push_back({executable_folder, {}});
  files.push_back({executable, demo_executable(slug, version, platform)});
  if (platform == "mac") files.push_back({bundle + "Contents/Info.plist", info_plist(slug, version)});
  files.push_back({bundle + "Contents/Resources/", {}});
  files.push_back({bundle + "Contents/Resources/moduleinfo.json", module_info(slug, version)});
  files.push_back({bundle + "Contents/Resources/License.txt",
                   "Ostrevan " + name + " " + std::string(version) +
                       "\nDemo build for local testing of the Ostrevan Hub. Not for redistribution.\n"});
  files.push_back({bundle + "Contents/Resources/Presets/", {}});
  for (int index = 1; index <= 3; ++index) {
    files.push_back({bundle + "Contents/Resources/Presets/Factory " + std::to_string(index) + ".vstpreset",
                     preset(slug, version, index)});
  }
  return files;
}

std::string demo_archive(std::string_view slug, std::string_view version, std::string_view platform) {
  constexpr std::uint32_t dos_folder = 0x10;
  constexpr std::uint32_t dos_archive = 0x20;
  test::ZipWriter writer;
  for (auto& file : demo_bundle_files(slug, version, platform)) {
    // Must be read before the name is moved out below.
    const bool folder = file.name.ends_with('/');
    test::ZipEntry entry;
    entry.name = std::move(file.name);
    entry.data = std::move(file.data);
    // Folders are stored, having no data to compress; files are deflated.
    entry.method = folder ? 0 : 8;
    entry.level = 9;
    entry.utf8 = true;
    // NOTE: recorded as made on Windows, as the maker's archives are: DOS attributes, never a Unix mode.
    entry.dos_attributes = folder ? dos_folder : dos_archive;
    writer.add(std::move(entry));
  }
  return writer.finish();
}

std::string pinned_list_text() {
  std::string text;
  for (const auto& release : pinned_releases) {
    for (const auto platform : release.platforms) {
      // Unused slots must be skipped, or they would yield lines with an empty platform key and a
      // Windows-style archive. The current table gives 13 lines: two for each of five releases and
      // three for KRNQ.
      if (platform.empty()) continue;
      const std::string archive = demo_archive(release.slug, release.version, platform);
      text += "{\"" + std::string(release.slug) + "\", \"" + std::string(release.version) + "\", \"" +
              std::string(platform) + "\", \"" + crypto::sha256_hex(archive) + "\", " +
              std::to_string(archive.size()) + "},\n";
    }
  }
  return text;
}

}  // namespace hub::demo
