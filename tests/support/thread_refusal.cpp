#include "support/thread_refusal.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace hub::test {
namespace {

std::atomic<bool> refusing{false};
std::atomic<int> refused{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

RefuseNewThreads::RefuseNewThreads() { refusing = true; }
RefuseNewThreads::~RefuseNewThreads() { refusing = false; }

int refused_threads() { return refused.load(); }

}  // namespace hub::test

// The program's own pthread_create comes before the C library's (and the sanitizer's, which it reaches
// as the next one).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (hub::test::refusing.load()) {
    ++hub::test::refused;
    return EAGAIN;
  }
  static const auto next = reinterpret_cast<hub::test::Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attributes, start, argument);
}
