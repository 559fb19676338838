// The SHA-256 of a buffer that fills while it is hashed: a thread of its own hashes the bytes up to
// the length last published, so that whoever receives them (a download) goes on at once and the digest
// is ready soon after the last byte. The buffer must not move while it runs: reserve it up front, for
// as many bytes as may ever arrive. When the system will not start that thread, finish() hashes the
// bytes on the owner's thread instead: the same digest, later.
// Thread rules: the owner publishes and finishes from one thread; the hashing thread is internal. The
// destructor stops and joins it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/crypto/sha256.h"

namespace hub::crypto {

class FillingDigest {
 public:
  explicit FillingDigest(const char* bytes);
  FillingDigest(const FillingDigest&) = delete;
  FillingDigest& operator=(const FillingDigest&) = delete;
  ~FillingDigest();

  // The buffer now holds `length` bytes.
  void publish(std::size_t length);

  // The digest of the first `length` bytes (the last length published) as lower-case hex; rethrows a
  // failure of the hashing thread. Call it once.
  std::string finish();

 private:
  void run();
  void stop();

  const char* bytes_;
  Sha256 hasher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t published_ = 0;
  bool done_ = false;
  std::exception_ptr failure_;
  std::optional<std::jthread> thread_;  // last: it starts once everything above exists
};

}  // namespace hub::crypto
