/*
 * Compares a step's name with the configured kill step and, on a match, ends the process at once
 * or partway through a tree's deletion.
 */
#include "core/kill_points.h"

#include <system_error>

#include "core/overrides.h"
#include "platform/os/self_kill.h"

namespace hub::kill_points {
namespace {

bool armed(std::string_view step) {
  const auto chosen = kill_step();
  return chosen && *chosen == step;
}

}  // namespace

void reach(std::string_view step) {
  if (armed(step)) os::kill_self();
}

HalfwayThrough::HalfwayThrough(std::string_view step, const std::filesystem::path& tree) {
  if (!armed(step)) return;
  std::error_code error;
  total_ = 1;  // the tree's own root
  for (std::filesystem::recursive_directory_iterator entries(tree, error), end; !error && entries != end;
       entries.increment(error)) {
    ++total_;
  }
}

void HalfwayThrough::removed() {
  if (total_ == 0) return;
  // Doubling avoids rounding down: of 5 entries, the third removal kills (6 >= 5), not the second.
  if (++removed_ * 2 >= total_) os::kill_self();
}

}  // namespace hub::kill_points
