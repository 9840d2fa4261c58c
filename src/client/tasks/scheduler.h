#pragma once

// The periodic work of one session on one thread, the run's own. Each job
// says when it is due next; the thread sleeps on the session's waker until
// the earliest due time, so the stop signal, the end of the session and a
// job woken from elsewhere end the wait at once. Slow work goes to a Worker
// (worker.h) instead, so it never holds up the periodic reports.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"

namespace strandel::client {

class Scheduler {
 public:
  using Clock = base::Clock;
  // Runs the job's work once; returns when it is due next
  // (Clock::time_point::max(): only when woken).
  using Job = std::function<Clock::time_point()>;

  using Now = std::function<Clock::time_point()>;

  // `now` is the clock the jobs' due times are read on (tests give their
  // own; the waits still last real time).
  explicit Scheduler(
      base::Waker& waker, Now now = [] { return Clock::now(); })
      : waker_(waker), now_(std::move(now)) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds and removes jobs; on the scheduler's thread only.
  int Add(Job job, Clock::time_point first);
  void Remove(int id);
  // Makes a job due now; from any thread.
  void Wake(int id);
  // Makes every job due now; from any thread.
  void WakeAll();
  // Runs due jobs, earliest first, until `over()` says so.
  void Run(const std::function<bool()>& over);

 private:
  struct Entry {
    int id;
    Job job;
    Clock::time_point next;
    std::atomic<bool> woken{false};
  };

  base::Waker& waker_;
  Now now_;
  int nextId_ = 0;
  std::vector<std::unique_ptr<Entry>> entries_;
  // Guards entries_ against Wake from other threads.
  std::mutex mu_;
};

}  // namespace strandel::client
