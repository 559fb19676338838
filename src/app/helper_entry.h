// The elevated helper's entry, reached only through the helper switch: nothing of the application
// exists in that process (no window, no single instance, no tray).
#pragma once

#include <string>

namespace hub::app {

// Runs the helper session for the Hub listening on 127.0.0.1:<port>; true on success.
bool run_vst3_helper(const std::string& port, const std::string& nonce);

}  // namespace hub::app
