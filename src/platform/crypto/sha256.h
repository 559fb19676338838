// SHA-256 through OpenSSL's EVP interface: of bytes, incrementally (the engine hashes while it
// downloads or copies) and of a file. Digests are written as 64 lower-case hexadecimal digits.
// Any thread; a Sha256 object belongs to one thread at a time. Never reads a file whole into memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace hub::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256. Failures of OpenSSL itself (out of memory) throw: they are not expected.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far; the hasher then starts over, empty.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lower-case hexadecimal digits.
std::string to_hex(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::byte> bytes);

// The digest of a file's contents, read in 1 MiB chunks. Fails with the system's text for an open or
// read failure, e.g. "No such file or directory (os error 2)".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace hub::crypto
