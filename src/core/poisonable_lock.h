// Poisonable locks: a mutex with a flag that is set when an operation ends abnormally (an exception
// unwinds through a held guard) and stays set for the rest of the process. Every later taker is told
// and answers with its own sentence; it never runs on state that a failed holder may have left half
// changed. Used by `operations_lock`, `Updates` and `Credentials`.
//
// Any thread may take a lock; taking blocks until the lock is free (no try-lock, no time-out). A
// thread must never take a lock that it already holds. A failure reported as a Result value is not
// abnormal and does not poison.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace hub {

// A lock without data, with a poisoned flag.
class PoisonableLock {
 public:
  // Holds the lock until it is destroyed; poisons the lock when destroyed by stack unwinding that
  // began after the guard was made.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), uncaught_at_start_(other.uncaught_at_start_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_ == nullptr) return;
      // More exceptions in flight than when the guard was made: this destructor runs because the
      // holder is being unwound.
      if (std::uncaught_exceptions() > uncaught_at_start_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
    }

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock& lock) : lock_(&lock), uncaught_at_start_(std::uncaught_exceptions()) {}

    PoisonableLock* lock_;
    int uncaught_at_start_;
  };

  PoisonableLock() = default;
  PoisonableLock(const PoisonableLock&) = delete;
  PoisonableLock& operator=(const PoisonableLock&) = delete;

  // Waits for the lock. None when it is poisoned: the lock is then released at once and the caller
  // answers with its own sentence.
  [[nodiscard]] std::optional<Guard> take() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  // True once a holder has ended abnormally; never cleared.
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Data of type T behind a poisonable lock; reachable only through a guard.
template <class T>
class Poisonable {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *data_; }
    T* operator->() const { return data_; }

   private:
    friend class Poisonable;
    Guard(PoisonableLock::Guard lock, T& data) : lock_(std::move(lock)), data_(&data) {}

    PoisonableLock::Guard lock_;
    T* data_;
  };

  template <class... Args>
  explicit Poisonable(Args&&... args) : data_(std::forward<Args>(args)...) {}

  // As PoisonableLock::take: none when poisoned, with the lock already released.
  [[nodiscard]] std::optional<Guard> take() {
    auto lock = lock_.take();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), data_);
  }

  bool is_poisoned() const { return lock_.is_poisoned(); }

 private:
  PoisonableLock lock_;
  T data_;
};

}  // namespace hub
