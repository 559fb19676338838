/*
 * Trims a buffer to the whole 2 MiB blocks inside it and hands just that range to madvise,
 * ignoring the result.
 */
#include "platform/os/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace hub::os {

void prefer_huge_pages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  constexpr std::size_t smallest = std::size_t{4} << 20;
  if (data == nullptr || size < smallest) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end rounds down: 5 MiB starting at 1 MiB gives 2 to 6 MiB.
  const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t end = (start + size) & ~(huge_page - 1);
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace hub::os
