#include "platform/crypto/sha256_pipeline.h"

#include <pthread.h>

#include <memory>
#include <string_view>

#include "platform/base/spare_threads.h"

namespace hub::crypto {

Sha256Pipeline::Sha256Pipeline(std::size_t piece_size, std::size_t depth)
    : piece_size_(piece_size),
      buffers_(make_buffers(piece_size, depth < 2 ? 2 : depth)),
      thread_(start_spare_thread([this] { run(); })) {}

// Left uninitialised: only what a producer writes is ever hashed, and fresh memory is slow to fault
// in under a hypervisor, so each page is touched first by the read that fills it (on the producer's
// thread, while the hasher works) rather than all at once before the first piece.
std::vector<std::unique_ptr<char[]>> Sha256Pipeline::make_buffers(std::size_t piece_size, std::size_t count) {
  std::vector<std::unique_ptr<char[]>> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    buffers.push_back(std::make_unique_for_overwrite<char[]>(piece_size));
  return buffers;
}

Sha256Pipeline::~Sha256Pipeline() { stop(); }

std::span<char> Sha256Pipeline::next_buffer() {
  std::unique_lock lock(mutex_);
  // The buffer after the last handed over is free once fewer than all of them wait for the hasher.
  given_back_.wait(lock, [this] { return in_flight_ < buffers_.size() || failure_ != nullptr; });
  return std::span<char>(buffers_[next_].get(), piece_size_);
}

void Sha256Pipeline::hand_over(std::size_t length) {
  if (!thread_) {
    // No hashing thread: the piece is hashed now, and its buffer is free again at once.
    if (!failure_) hash(Piece{next_, length});
    next_ = (next_ + 1) % buffers_.size();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Piece{next_, length});
    ++in_flight_;
    next_ = (next_ + 1) % buffers_.size();
  }
  wake_.notify_one();
}

void Sha256Pipeline::drain() {
  std::unique_lock lock(mutex_);
  given_back_.wait(lock, [this] { return in_flight_ == 0 || failure_ != nullptr; });
  if (failure_) std::rethrow_exception(failure_);
}

std::string Sha256Pipeline::finish_hex() {
  // Once nothing is in flight the hasher waits for the next piece and leaves hasher_ alone.
  drain();
  return hasher_.finish_hex();
}

void Sha256Pipeline::discard() {
  drain();
  (void)hasher_.finish();
}

void Sha256Pipeline::hash(const Piece& piece) noexcept {
  try {
    hasher_.update(std::string_view(buffers_[piece.buffer].get(), piece.length));
  } catch (...) {
    const std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  }
}

void Sha256Pipeline::run() {
  pthread_setname_np(pthread_self(), "hub-sha256");
  try {
    for (;;) {
      Piece piece{};
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;  // done, and every piece handed over is hashed
        piece = queue_.front();
        queue_.pop_front();
      }
      hash(piece);
      bool failed = false;
      {
        const std::lock_guard lock(mutex_);
        --in_flight_;
        failed = failure_ != nullptr;
      }
      given_back_.notify_one();
      if (failed) return;  // nothing more is hashed
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    given_back_.notify_one();
  }
}

void Sha256Pipeline::stop() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace hub::crypto
