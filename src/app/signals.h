#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace strandel::app {

// Turns the first SIGINT or SIGTERM into the process-wide stop signal.
// Construct it on the main thread before any other thread starts: the two
// signals are blocked there (and so in every thread created later) and
// taken by one thread with sigwait. Later signals stay blocked and have no
// effect, so a second Ctrl-C cannot cut an orderly shutdown short.
class SignalTask {
 public:
  explicit SignalTask(base::OneShot& stop);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void Loop();

  base::OneShot& stop_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace strandel::app
