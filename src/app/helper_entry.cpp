#include "app/helper_entry.h"

namespace hub::app {

// NOTE: the protected route is not built yet; until it is, a helper start fails (exit code 1).
bool run_vst3_helper(const std::string& /*port*/, const std::string& /*nonce*/) { return false; }

}  // namespace hub::app
