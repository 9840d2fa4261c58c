#include "base/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace strandel::base {

void ReleaseUnusedStack() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  const auto sp = reinterpret_cast<uintptr_t>(&here);
  const auto low = reinterpret_cast<uintptr_t>(addr);
  if (sp < low + 2 * page || sp >= low + size) return;
  // Stacks grow down: everything below this frame is free. A page of
  // margin covers the frame of the madvise call itself.
  const uintptr_t begin = (low + page - 1) & ~(page - 1);
  const uintptr_t end = (sp - page) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#endif
}

void StackTrimmer::MaybeRelease() {
  const auto now = std::chrono::steady_clock::now();
  if (last_.time_since_epoch().count() != 0 && now - last_ < period_) return;
  last_ = now;
  ReleaseUnusedStack();
}

}  // namespace strandel::base
