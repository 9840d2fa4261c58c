#include "app/memory.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace strandel::app {
namespace {

// The stack a thread really got, read from inside it.
size_t StackOfNewThread() {
  size_t size = 0;
  std::thread t([&size] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
  });
  t.join();
  return size;
}

// musl starts threads with 128 KiB of stack and glibc with the stack rlimit;
// every thread started after LimitMemoryFootprint gets the agent's size,
// whichever C library runs it.
TEST(MemoryTest, ThreadsStartedAfterwardsGetTheAgentsStack) {
  LimitMemoryFootprint();
  const size_t size = StackOfNewThread();
  ASSERT_GT(size, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GE(size, kThreadStackBytes);
  // Not the glibc default of the stack rlimit either: idle threads must not
  // reserve megabytes of address space each on a 32-bit device.
  EXPECT_LT(size, 2 * kThreadStackBytes);
#endif
}

}  // namespace
}  // namespace strandel::app
