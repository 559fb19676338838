// Hints about large buffers of anonymous memory.
// Any thread; nothing is kept.
#pragma once

#include <cstddef>

namespace hub::os {

// Asks the kernel to back the 2 MiB-aligned interior of [data, data + size) with huge pages where it
// can. A buffer that receives a whole download is touched page by page as it fills; with 4 KiB pages
// that is tens of thousands of page faults, which are slow under a hypervisor. Buffers under 4 MiB are
// left alone; a refusal (huge pages turned off, memory that is not anonymous) changes nothing.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace hub::os
