/*
 * Hashes a growing buffer on a second thread. The owner raises published_ under the mutex and
 * wakes run(), which hashes the new stretch outside the lock; finish() sets done_, joins the
 * thread and then reads the hasher and any stored failure, which needs no lock once the join is
 * over.
 */
#include "platform/crypto/filling_digest.h"

#include <string_view>

#include "platform/base/spare_threads.h"

namespace hub::crypto {

FillingDigest::FillingDigest(const char* bytes)
    : bytes_(bytes), thread_(start_spare_thread([this] { run(); })) {}

FillingDigest::~FillingDigest() { stop(); }

void FillingDigest::publish(std::size_t length) {
  {
    const std::lock_guard lock(mutex_);
    published_ = length;
  }
  wake_.notify_one();
}

std::string FillingDigest::finish() {
  stop();
  if (!thread_) hasher_.update(std::string_view(bytes_, published_));  // no thread: everything is left
  if (failure_) std::rethrow_exception(failure_);
  return hasher_.finish_hex();
}

void FillingDigest::run() {
  try {
    std::size_t hashed = 0;
    for (;;) {
      std::size_t until = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return published_ > hashed || done_; });
        until = published_;
        // done_ alone does not end the loop: with 100 bytes published and 60 hashed, the last 40
        // go through first.
        if (until == hashed) return;  // done, and everything published is hashed
      }
      hasher_.update(std::string_view(bytes_ + hashed, until - hashed));
      hashed = until;
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void FillingDigest::stop() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace hub::crypto
