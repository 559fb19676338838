/*
 * Builds id text from the clock and process id, each taken from its override when one is set, plus
 * a shared counter.
 */
#include "core/unique_id.h"

#include <chrono>

#include "core/overrides.h"
#include "platform/os/system.h"

namespace hub {

std::atomic<std::uint64_t> id_counter{0};

std::string new_unique_id() {
  const auto since_epoch =
      id_clock_override().value_or(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  // Casting a negative count would wrap: -1 would become 18446744073709551615.
  const std::uint64_t nanoseconds = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  const auto process = id_process_override().value_or(os::process_id());
  // Relaxed order is enough: the atomic increment alone keeps two threads from getting the same
  // value.
  const std::uint64_t counter = id_counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(process) + "-" + std::to_string(nanoseconds) + "-" + std::to_string(counter);
}

}  // namespace hub
