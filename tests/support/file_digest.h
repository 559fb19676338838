// What a test compares when it compares whole files: their size and SHA-256, so that a failed comparison
// prints two short lines instead of the files' bytes. Test code only.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace hub::test {

struct FileDigest {
  std::size_t size = 0;
  std::string sha256;  // lowercase hex
  bool operator==(const FileDigest&) const = default;
};

inline FileDigest digest_of(std::string_view bytes) { return {bytes.size(), crypto::sha256_hex(bytes)}; }

// How GoogleTest shows a digest in a failed assertion.
inline void PrintTo(const FileDigest& digest, std::ostream* out) {
  *out << digest.size << " bytes, SHA-256 " << digest.sha256;
}

}  // namespace hub::test
