/*
 * Replaces the global operator new and delete with forms that pass through one pair of functions,
 * which keep the figures and then go to malloc and free. The figures are relaxed atomics shared by
 * all threads: each stays exact by itself, but they give no order between threads. Two switches
 * can refuse a request before it reaches malloc: a countdown of the calling thread's own, and a
 * flag that spares just the thread that set it.
 */
#include "support/allocation_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace hub::test {
namespace {

std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<bool> failing_others{false};
thread_local bool spared = false;           // the thread of the FailOtherThreadsAllocations guard
thread_local std::size_t refused_here = 0;  // this thread's next allocations that fail

// Raises the maximum without a lock. A failed exchange reloads `seen`, so with 100 stored and a
// size of 300, a thread that loses to a 400 sees 400 and stops.
void note(std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) noexcept {
  // A refused request returns before it is noted, so it leaves every figure as it was. The
  // countdown comes first and holds for the spared thread too.
  if (refused_here > 0) {
    --refused_here;
    return nullptr;
  }
  if (failing_others.load(std::memory_order_relaxed) && !spared) return nullptr;
  note(size);
  // malloc(0) may return null, which the callers would take for a failure.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) return nullptr;
  // The usable size, not the requested one, because release() can ask for the same number again
  // and `live` then comes back to where it was.
  const std::size_t size_held = ::malloc_usable_size(memory);
  const std::size_t now = live.fetch_add(size_held, std::memory_order_relaxed) + size_held;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  live.fetch_sub(::malloc_usable_size(memory), std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace

void reset_largest_allocation() { largest.store(0, std::memory_order_relaxed); }

std::size_t largest_allocation() { return largest.load(std::memory_order_relaxed); }

void fail_next_allocations_of_this_thread(std::size_t count) { refused_here = count; }

std::size_t allocated_now() { return live.load(std::memory_order_relaxed); }

// Starts from the bytes held now, not from zero, so the peak is not below what is already live.
void reset_peak_allocated() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

std::size_t peak_allocated() { return peak.load(std::memory_order_relaxed); }

FailOtherThreadsAllocations::FailOtherThreadsAllocations() {
  // Set before the switch, and cleared after it in the destructor, so that this thread is spared
  // for as long as the switch is on.
  spared = true;
  failing_others.store(true);
}

FailOtherThreadsAllocations::~FailOtherThreadsAllocations() {
  failing_others.store(false);
  spared = false;
}

}  // namespace hub::test

void* operator new(std::size_t size) {
  if (void* memory = hub::test::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = hub::test::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hub::test::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hub::test::allocate(size); }
void operator delete(void* memory) noexcept { hub::test::release(memory); }
void operator delete[](void* memory) noexcept { hub::test::release(memory); }
// The size goes unused: release() asks the allocator for the block's size.
void operator delete(void* memory, std::size_t) noexcept { hub::test::release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { hub::test::release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { hub::test::release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { hub::test::release(memory); }
