// SHA-256 of a stream of pieces on a thread of its own, so that whoever produces the pieces (a copy
// that reads and writes them) goes on with the next one while the last is hashed. The digest is the
// one of the pieces in the order they were handed over. One pipeline serves one stream after another:
// its buffers and thread are made once, so a worker that hashes many files keeps them (fresh memory
// and a new thread for each file cost more than the hashing of a small one). When the system will not
// start the hashing thread, each piece is hashed as it is handed over, on the producer's thread.
// Thread rules: one producer thread calls every member; the hashing thread is internal. The destructor
// stops and joins it. It never holds more than `depth` pieces of `piece_size` bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.h"

namespace hub::crypto {

class Sha256Pipeline {
 public:
  explicit Sha256Pipeline(std::size_t piece_size, std::size_t depth = 3);
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  // A buffer to fill: the one after the last handed over, once the hasher has given it back.
  std::span<char> next_buffer();
  // The buffer of next_buffer() holds `length` bytes: they are hashed after the earlier pieces.
  void hand_over(std::size_t length);
  // The digest of every piece handed over since the last digest, as lower-case hex, once they are
  // hashed; the next piece starts a new stream. Rethrows a failure of the hashing thread (OpenSSL out
  // of memory), after which the pipeline hashes nothing more.
  std::string finish_hex();
  // Forgets the pieces handed over since the last digest, once the hasher is done with them, so that
  // an abandoned stream does not run into the next one.
  void discard();

 private:
  struct Piece {
    std::size_t buffer;
    std::size_t length;
  };

  void run();
  void stop();
  void drain();
  // Hashes one piece; what it throws is kept as the pipeline's failure.
  void hash(const Piece& piece) noexcept;

  static std::vector<std::unique_ptr<char[]>> make_buffers(std::size_t piece_size, std::size_t count);

  std::size_t piece_size_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::size_t next_ = 0;       // the buffer next_buffer() answers
  std::size_t in_flight_ = 0;  // pieces handed over and not yet hashed
  std::deque<Piece> queue_;    // handed over, not yet taken by the hasher
  Sha256 hasher_;
  std::mutex mutex_;
  std::condition_variable wake_;        // the hasher: a piece, or the end
  std::condition_variable given_back_;  // the producer: a buffer is free again
  bool done_ = false;
  std::exception_ptr failure_;
  std::optional<std::jthread> thread_;  // last: it starts once everything above exists; none: no thread
};

}  // namespace hub::crypto
