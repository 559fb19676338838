// Letting a child go when no thread can be started to reap it (here: no memory for the thread): the
// child is left to end by itself, never signalled, and the caller goes on; nothing ends the process. A
// binary of its own, since it replaces the global operator new (support/allocation_watch.cpp).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "platform/os/child_process.h"
#include "platform/os/elevation.h"
#include "support/allocation_watch.h"

extern char** environ;

namespace hub::os {
namespace {

TEST(Reaper, AChildLetGoWithoutAThreadToReapItIsLeftToEnd) {
  const struct {
    const char* name;
    std::function<void(pid_t)> let_go;
  } cases[] = {
      {"a helper process released",
       [](pid_t pid) {
         HelperProcess process(pid);
         test::fail_next_allocations_of_this_thread(1);
         process.release();
       }},
      {"a helper process destroyed",
       [](pid_t pid) {
         const HelperProcess process(pid);
         test::fail_next_allocations_of_this_thread(1);
       }},
      {"a child handed to the reaper",
       [](pid_t pid) {
         test::fail_next_allocations_of_this_thread(1);
         reap_when_ended(pid);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char sh[] = "sh";
    char flag[] = "-c";
    char script[] = "exit 3";
    char* argv[] = {sh, flag, script, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
    c.let_go(pid);
    // No reaper ran: the child is still ours to reap, and it ended by itself.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
}

}  // namespace
}  // namespace hub::os
