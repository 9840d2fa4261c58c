#include "base/stack.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace strandel::base {
namespace {

// Resident pages of the calling thread's stack.
size_t ResidentStackPages() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(addr) & ~(page - 1);
  const size_t len = reinterpret_cast<uintptr_t>(addr) + size - begin;
  std::vector<unsigned char> vec((len + page - 1) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), len, vec.data()), 0) << std::strerror(errno);
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// Touches about `kib` KiB of stack below the caller's frame. One frame of
// that size rather than recursion: clang turns the recursive form into a
// loop over a single frame.
__attribute__((noinline)) int GoDeep(int kib) {
  const size_t bytes = static_cast<size_t>(kib) * 1024;
  volatile char* block = static_cast<volatile char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 256) block[i] = static_cast<char>(i);
  return block[7] + block[bytes - 256];
}

// User-mode emulators may accept madvise and ignore it; then there is
// nothing to measure.
bool DontNeedIsHonoured() {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  static_cast<volatile char*>(p)[0] = 42;
  ::madvise(p, page, MADV_DONTNEED);
  const bool zeroed = static_cast<volatile char*>(p)[0] == 0;
  ::munmap(p, page);
  return zeroed;
}

struct Pages {
  size_t deep = 0;
  size_t released = 0;
  size_t again = 0;
};

void* Measure(void* arg) {
  auto* p = static_cast<Pages*>(arg);
  (void)GoDeep(200);
  p->deep = ResidentStackPages();
  ReleaseUnusedStack();
  p->released = ResidentStackPages();
  // The released pages come back, zeroed, when the stack grows again.
  (void)GoDeep(200);
  p->again = ResidentStackPages();
  return nullptr;
}

TEST(StackTest, PagesBelowTheWaitingFrameGoBackAndReturnWhenNeeded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep their own stacks";
#endif
  if (!DontNeedIsHonoured()) GTEST_SKIP() << "madvise(MADV_DONTNEED) is ignored here (an emulator)";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  Pages pages;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, Measure, &pages), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GE(pages.deep * page, 200u * 1024) << "the deep call did not touch its pages";
  EXPECT_LE(pages.released * page, 32u * 1024)
      << pages.deep << " pages before, " << pages.released << " after";
  EXPECT_GE(pages.again * page, 200u * 1024);
}

TEST(StackTest, TrimmerReleasesAtMostOncePerPeriod) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep their own stacks";
#endif
  if (!DontNeedIsHonoured()) GTEST_SKIP() << "madvise(MADV_DONTNEED) is ignored here (an emulator)";
  struct Run {
    size_t afterFirst = 0;
    size_t afterSecond = 0;
  } run;
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* arg) -> void* {
                  auto* r = static_cast<Run*>(arg);
                  StackTrimmer trimmer(std::chrono::hours(1));
                  (void)GoDeep(100);
                  trimmer.MaybeRelease();
                  r->afterFirst = ResidentStackPages();
                  (void)GoDeep(100);
                  trimmer.MaybeRelease();  // within the period: nothing
                  r->afterSecond = ResidentStackPages();
                  return nullptr;
                },
                &run),
            0);
  pthread_join(t, nullptr);
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(run.afterFirst * page, 32u * 1024);
  EXPECT_GE(run.afterSecond * page, 100u * 1024);
}

}  // namespace
}  // namespace strandel::base
