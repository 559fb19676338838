// The largest single allocation a program made through the global operator new since the last reset.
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

}  // namespace hub::test
