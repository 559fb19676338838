// Shared fixtures of the cleanup suites: a temp machine (Wine prefix with its machine-wide folder,
// per-user folder, app-data folder, custom folder) and small bundle trees. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cleanup/fingerprint.h"
#include "cleanup/quarantine.h"
#include "cleanup/scan.h"
#include "engine/engine_env.h"

namespace hub::test {

// The Windows executable inside a bundle, named as the bundle is.
inline std::filesystem::path executable_of(const std::filesystem::path& bundle) {
  return bundle / "Contents" / "x86_64-win" / bundle.filename();
}

// Writes a small bundle folder whose executable carries `content`.
inline std::filesystem::path write_bundle(const std::filesystem::path& bundle,
                                          const std::string& content = "1") {
  std::filesystem::create_directories(bundle / "Contents" / "x86_64-win");
  std::ofstream(executable_of(bundle), std::ios::binary) << "MZ " << content;
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary)
      << "<key>CFBundleShortVersionString</key><string>1.0." << content.size() << "</string>";
  return bundle;
}

// Changes one byte of the executable of a bundle folder named `name`.
inline void flip_byte(const std::filesystem::path& bundle, const std::string& name = "GRANVEK.vst3") {
  const auto file = bundle / "Contents" / "x86_64-win" / name;
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(0);
  stream.put('X');
}

inline cleanup::ScanResult scan_machine(const Machine& machine) {
  return cleanup::scan_plugin_copies(cleanup::approved_cleanup_folders(machine.app()));
}

// The entry of the scan at `path` (its text); fails the test when there is none.
inline cleanup::CleanupEntry entry_at(const cleanup::ScanResult& scan, const std::filesystem::path& path) {
  for (const auto& entry : scan.entries) {
    if (entry.path == path.string()) return entry;
  }
  ADD_FAILURE() << "no entry at " << path;
  return {};
}

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hub::test
