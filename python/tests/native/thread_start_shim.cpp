// Preloaded by tests: the thread start numbered SHIM_FAIL_THREAD (0 the first in the process)
// fails as an allocation failure while making its state would, by throwing std::bad_alloc.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static std::atomic<long> calls{0};
  static const long fail_at = [] {
    const char* v = std::getenv("SHIM_FAIL_THREAD");
    return v != nullptr ? std::atol(v) : -1;
  }();
  if (calls.fetch_add(1) == fail_at) throw std::bad_alloc();
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
