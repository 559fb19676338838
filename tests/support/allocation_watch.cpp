#include "support/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace hub::test {
namespace {

std::atomic<std::size_t> largest{0};
std::atomic<bool> failing_others{false};
thread_local bool spared = false;           // the thread of the FailOtherThreadsAllocations guard
thread_local std::size_t refused_here = 0;  // this thread's next allocations that fail

void note(std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) noexcept {
  if (refused_here > 0) {
    --refused_here;
    return nullptr;
  }
  if (failing_others.load(std::memory_order_relaxed) && !spared) return nullptr;
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void reset_largest_allocation() { largest.store(0, std::memory_order_relaxed); }

std::size_t largest_allocation() { return largest.load(std::memory_order_relaxed); }

void fail_next_allocations_of_this_thread(std::size_t count) { refused_here = count; }

FailOtherThreadsAllocations::FailOtherThreadsAllocations() {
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
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
