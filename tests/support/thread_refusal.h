// A system that starts no more threads, for the tests of the code that must go on without them: while a
// RefuseNewThreads guard lives, every pthread_create of the program fails with EAGAIN, as it does at the
// user's process limit (which never binds root, who runs CI).
// A test executable that lists thread_refusal.cpp among its own sources replaces pthread_create with one
// that forwards to the system's unless a guard lives. Never part of a library: linked into every test, it
// would stand between every thread and the system. One guard at a time; any thread.
#pragma once

namespace hub::test {

class RefuseNewThreads {
 public:
  RefuseNewThreads();
  ~RefuseNewThreads();
  RefuseNewThreads(const RefuseNewThreads&) = delete;
  RefuseNewThreads& operator=(const RefuseNewThreads&) = delete;
};

// The threads refused since the program started.
int refused_threads();

}  // namespace hub::test
