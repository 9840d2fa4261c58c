#include "app/memory.h"

// Any C library header defines __GLIBC__ where glibc is the C library.
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

namespace strandel::app {

void LimitMemoryFootprint() {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates its own arena, and every arena
  // keeps its freed pages; with a handful of mostly idle threads one shared
  // arena costs no measurable contention.
  mallopt(M_ARENA_MAX, 1);
  // Sanitized builds keep the C library's stacks: their frames are larger,
  // and ThreadSanitizer's thread creation fails with EINVAL once a default
  // thread attribute has been set.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The agent's threads wait most of the time and allocate little; musl,
  // which the devices run, gives threads 128 KiB. Twice that leaves room for
  // OpenSSL and the parsers.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
#endif
#endif
}

}  // namespace strandel::app
