// Writes the asset fixture (fixture_files.h) into a folder: a build step before the fixture is embedded.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fixture_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fixture_writer <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  for (const auto& [relative, bytes] : hub::test::fixture_files()) {
    const auto path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}
