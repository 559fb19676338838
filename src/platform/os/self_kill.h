// Ending the running process at once, as a crash or a power cut would: no destructor, no atexit handler,
// no buffered output flushed. Only the test configuration's kill points use it. Any thread.
#pragma once

namespace hub::os {

// Sends SIGKILL to this process and waits for it to land; never returns.
[[noreturn]] void kill_self();

}  // namespace hub::os
