// The largest single allocation a program made through the global operator new since the last reset, the
// bytes it holds through it now and the most it held at once, and switches that make allocations fail
// (the other threads' all, or this thread's next few), to show what a thread does when it runs out of
// memory.
// A test executable that lists allocation_watch.cpp among its own sources replaces the global operator
// new and delete (plain and nothrow, single and array; the aligned forms stay the runtime's) with ones
// that forward to malloc and free and keep that figure. Never part of a library: linked into every test,
// it would replace their allocator too. Any thread.
#pragma once

#include <cstddef>

namespace hub::test {

// Forgets the largest allocation seen so far.
void reset_largest_allocation();
// The size of the largest allocation requested since the last reset (or the start).
std::size_t largest_allocation();

// The next `count` allocations through the global operator new on the calling thread fail (std::bad_alloc;
// nullptr for the nothrow forms); later ones succeed again. Shows what a handler does when it is the one
// that runs out of memory.
void fail_next_allocations_of_this_thread(std::size_t count);

// The bytes that the global operator new has handed out and not yet been given back (as the allocator
// counts them, rounding included), now; and the most of them held at once since the last reset (or the
// start). A test takes the difference of the two around the code it measures.
std::size_t allocated_now();
void reset_peak_allocated();
std::size_t peak_allocated();

// While the guard lives, every allocation through the global operator new on any thread but the one that
// made the guard fails (std::bad_alloc; nullptr for the nothrow forms). One guard at a time.
class FailOtherThreadsAllocations {
 public:
  FailOtherThreadsAllocations();
  ~FailOtherThreadsAllocations();
  FailOtherThreadsAllocations(const FailOtherThreadsAllocations&) = delete;
  FailOtherThreadsAllocations& operator=(const FailOtherThreadsAllocations&) = delete;
};

}  // namespace hub::test
