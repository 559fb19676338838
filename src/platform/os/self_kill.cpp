#include "platform/os/self_kill.h"

#include <signal.h>
#include <unistd.h>

namespace hub::os {

void kill_self() {
  ::kill(::getpid(), SIGKILL);
  // SIGKILL to oneself cannot be refused, caught or blocked; should the call fail all the same, the
  // process still ends here without running anything of its own.
  ::_exit(128 + SIGKILL);
}

}  // namespace hub::os
