#include "app/memory.h"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <pthread.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace strandel::app {

void LimitMemoryFootprint() {
  // glibc gives each thread that allocates its own arena, and every arena
  // keeps its freed pages; with a handful of mostly idle threads one shared
  // arena costs no measurable contention. musl's malloc has no arenas and
  // hands freed groups back to the system itself: nothing to tune there.
  ShareAllocatorArenas(1);
  // Sanitized builds keep the C library's stacks: their frames are larger,
  // and ThreadSanitizer's thread creation fails with EINVAL once a default
  // thread attribute has been set.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The default attribute reaches every thread created without one:
  // std::thread, Asio's internal threads and the libraries'. glibc and musl
  // both have it (musl only ever raises its 128 KiB default this way).
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
#endif
}

void ShareAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace strandel::app
