// The process-wide state that keeps quitting, updating the Hub and changing plugins apart: the
// operations lock and the `Desktop` flags. The application assembly owns one of each and passes them
// by reference to the commands, the queue and the Hub update; nothing here is a hidden global, so each
// test makes fresh ones. The quit/update gate that reads them lives with desktop integration.
//
// Threads: any. The install worker never takes the operations lock; no taker waits for it while it
// holds another lock (the operations lock is always taken first).
#pragma once

#include <atomic>
#include <string_view>

#include "core/poisonable_lock.h"

namespace hub {

// The lock's own answer when it is poisoned, used by enqueue, retry, the install-folder commands and
// the cleanup tasks. The preference commands and the Hub update answer with sentences of their own.
inline constexpr std::string_view poisoned_lock_sentence = "poisoned lock: another task failed inside";

// `operations_lock`: guards no data. Held for the whole of enqueue, retry, install-folder changes,
// cleanup actions and preference changes, and for the start checks of a Hub update.
class OperationsLock : public PoisonableLock {};

// `Desktop`: two flags, both false at start. Stores are sequentially consistent exchanges that return
// the previous value; reads are plain atomic loads.
class Desktop {
 public:
  // True while the Hub installs its own update.
  bool updating() const { return updating_.load(); }
  bool set_updating(bool value) { return updating_.exchange(value); }

  // True once the tray icon exists.
  bool tray_available() const { return tray_available_.load(); }
  bool set_tray_available(bool value) { return tray_available_.exchange(value); }

 private:
  std::atomic<bool> updating_{false};
  std::atomic<bool> tray_available_{false};
};

}  // namespace hub
