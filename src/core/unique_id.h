// Process-wide unique ids: <process id>-<nanoseconds since the Unix epoch>-<counter>. They name temp
// files, jobs, downloads, staging and backup folders. Any thread; lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace hub {

// The one counter behind every unique id of this process: 0 at start, fetched and incremented once per
// id, so two ids of one process never repeat, even when built on two threads in the same nanosecond.
// Code that builds ids in this form itself takes its counter value from here.
extern std::atomic<std::uint64_t> id_counter;

// A new id: the process id, the time since the Unix epoch in nanoseconds (0 when the clock is before
// the epoch) and the next value of `id_counter`, joined with "-". Never fails. Across starts the three
// numbers can all repeat (the counter restarts; a sandbox's clock and process id may be fixed), so a
// name kept on disk is checked against what is already there (the install queue's job ids). The test
// configuration can freeze the clock and the process id (core/overrides.h).
std::string new_unique_id();

}  // namespace hub
