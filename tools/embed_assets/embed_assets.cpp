// Build-time generator of an embedded asset table.
//
// Reads every regular file under a folder (or a named list of files in it), brotli-compresses each into
// one blob, and writes a small C++ index that pulls the blob in with an assembler `.incbin`, so no
// giant array literal ever reaches the compiler. Keys, counts and the script hashes are derived from
// the files themselves. Runs once per build step on the build machine; it never reads the network.
//
// Usage: embed_assets <folder> <out.blob> <out.cpp> <qualified function name> [relative files...]

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string key;
  fs::path file;
  std::uint64_t offset = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t size = 0;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t out_size = capacity;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
    out += alphabet[(chunk >> 18) & 63];
    out += alphabet[(chunk >> 12) & 63];
    out += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[chunk & 63] : '=';
  }
  return out;
}

// 'sha256-<base64 digest>': the form a content-security policy takes for one script.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return "'sha256-" + base64(digest, length) + "'";
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// A C++ string literal that survives any byte of a file name.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

// The path as the assembler's .incbin reads it inside double quotes.
std::string asm_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string key_of(const fs::path& relative) {
  std::string key;
  for (const auto& part : relative) key += "/" + part.string();
  return key;
}

int generate(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed_assets <folder> <out.blob> <out.cpp> <qualified function> [files...]\n";
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  const fs::path blob_path = fs::absolute(argv[2]);
  const fs::path cpp_path = argv[3];
  const std::string function = argv[4];

  std::vector<Entry> entries;
  if (argc > 5) {
    for (int i = 5; i < argc; ++i)
      entries.push_back({key_of(fs::path(argv[i]).lexically_normal()), folder / argv[i]});
  } else {
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      entries.push_back({key_of(item.path().lexically_relative(folder)), item.path()});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].key == entries[i - 1].key)
      throw std::runtime_error("duplicate asset key " + entries[i].key);
  }

  std::string blob;
  std::vector<std::string> hashes;
  for (auto& entry : entries) {
    const std::string bytes = read_all(entry.file);
    const std::string stored = compress(bytes);
    entry.offset = blob.size();
    entry.stored_size = stored.size();
    entry.size = bytes.size();
    blob += stored;
    if (is_script(entry.key)) hashes.push_back(script_hash(bytes));
  }
  std::sort(hashes.begin(), hashes.end());

  {
    std::ofstream out(blob_path, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) throw std::runtime_error("cannot write " + blob_path.string());
  }

  const auto split = function.rfind("::");
  const std::string name_space = split == std::string::npos ? "" : function.substr(0, split);
  const std::string name = split == std::string::npos ? function : function.substr(split + 2);
  std::string symbol = "hub_asset_blob_";
  for (const char c : function) symbol += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

  std::ostringstream cpp;
  cpp << "// Generated by embed_assets from " << entries.size() << " files; do not edit.\n"
      << "#include <array>\n#include <string_view>\n\n#include \"platform/shell/assets.h\"\n\n"
      << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << symbol << "\\n\"\n"
      << "        \".hidden " << symbol << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin " << literal("\"" + asm_path(blob_path.string()) + "\"").substr(1) << "\n"
      << "        \"\\n.byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "extern \"C\" const char " << symbol << "[];\n\n"
      << "namespace {\n\n"
      << "constexpr std::array<hub::shell::AssetIndexEntry, " << entries.size() << "> entries{{\n";
  for (const auto& entry : entries) {
    cpp << "    {" << literal(entry.key) << ", " << entry.offset << "u, " << entry.stored_size << "u, "
        << entry.size << "u},\n";
  }
  cpp << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size() << "> script_hashes{{\n";
  for (const auto& hash : hashes) cpp << "    " << literal(hash) << ",\n";
  cpp << "}};\n\n}  // namespace\n\n";
  if (!name_space.empty()) cpp << "namespace " << name_space << " {\n\n";
  cpp << "const hub::shell::AssetTable& " << name << "() {\n"
      << "  static const hub::shell::AssetTable table(std::string_view(" << symbol << ", " << blob.size()
      << "u), entries, script_hashes);\n"
      << "  return table;\n}\n";
  if (!name_space.empty()) cpp << "\n}  // namespace " << name_space << "\n";

  std::ofstream out(cpp_path, std::ios::binary | std::ios::trunc);
  out << cpp.str();
  if (!out) throw std::runtime_error("cannot write " + cpp_path.string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return generate(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "embed_assets: " << error.what() << "\n";
    return 1;
  }
}
