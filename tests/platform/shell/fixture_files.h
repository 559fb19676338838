// The asset fixture: the files that fixture_writer puts into a folder at build time, which the build
// then embeds. The test regenerates the same list and compares the table with it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hub::test {

// Bytes that no compressor can shrink (a fixed xorshift stream).
inline std::string incompressible(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

inline std::string repeated(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "asset line 0123456789\n";
  out.resize(size);
  return out;
}

// (relative path, bytes)
inline std::vector<std::pair<std::string, std::string>> fixture_files() {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += incompressible(100);
  std::string jpeg_named_png = "\xFF\xD8\xFF\xE0";
  jpeg_named_png += incompressible(60);
  std::string font("\x00\x01\x00\x00", 4);
  font += incompressible(80);
  return {
      {"index.html",
       "<!doctype html><title>fixture</title><script type=\"module\" src=\"main.js\"></script>\n"},
      {"main.js", "console.log(1);\n"},
      {"nested/deep/util.mjs", "export const x = 2;\n"},
      {"style.css", "body { color: black; }\n"},
      {"data.json", "{\"a\": 1}\n"},
      {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {"art/picture.png", png},
      {"art/photo.png", jpeg_named_png},
      {"fonts/face.ttf", font},
      {"favicon.ico", incompressible(40)},
      {"page.html", "<p>page</p>\n"},
      {"docs/index.html", "<p>docs</p>\n"},
      {"with space.txt", "spaced\n"},
      {"noext", "plain bytes"},
      {"empty.bin", ""},
      {"size-4095.txt", repeated(4095)},
      {"size-4096.txt", repeated(4096)},
      {"size-4097.txt", repeated(4097)},
      {"random.bin", incompressible(300 * 1024)},
  };
}

}  // namespace hub::test
