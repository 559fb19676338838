#include "app/helper_entry.h"

#include "elevated/helper_process.h"

namespace hub::app {

bool run_vst3_helper(const std::string& port, const std::string& nonce) {
  // The helper's boundary: its sentence is dropped (nobody would read it) and nothing escapes as an
  // exception; the exit code alone tells the outcome.
  try {
    return elevated::run_helper(port, nonce).ok();
  } catch (...) {
    return false;
  }
}

}  // namespace hub::app
