// libsodium's one-time start-up, shared by the crypto pieces that use it. Any thread.
#pragma once

namespace hub::crypto::detail {

// Starts libsodium once per process; throws std::runtime_error when it cannot start (no entropy
// source), which the Hub does not expect on any supported system.
void ensure_sodium();

}  // namespace hub::crypto::detail
