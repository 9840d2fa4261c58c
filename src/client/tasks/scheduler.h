#pragma once

// The two kinds of thread a device's session tasks run on.
//
// Scheduler: the periodic work of one session on one thread, the run's own.
// Each job says when it is due next; the thread sleeps on the session's
// waker until the earliest due time, so the stop signal, the end of the
// session and a job woken from elsewhere end the wait at once.
//
// Worker: slow work (an enrolment, collecting the switch's documents) on a
// thread of its own that exists only while there is work, so it never
// holds up the periodic reports.

#include <atomic>
#include <condition_variable>
#include <deque>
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
  explicit Scheduler(base::Waker& waker, Now now = [] { return Clock::now(); })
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

class Worker {
 public:
  Worker() = default;
  // Waits for the job under way; jobs not begun are dropped.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` after the ones posted before it, on the worker's thread
  // (started when there is none).
  void Post(std::function<void()> job);

 private:
  void loop();

  std::mutex mu_;
  // Notified when the thread runs out of work and ends.
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool closing_ = false;
};

}  // namespace strandel::client
