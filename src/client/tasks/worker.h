#pragma once

// Slow work of a session (an enrolment, collecting the switch's documents)
// on a thread of its own that exists only while there is work, so it never
// holds up the periodic reports on the run's scheduler.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace strandel::client {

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
  void Loop();

  std::mutex mu_;
  // Notified when the thread runs out of work and ends.
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool closing_ = false;
};

}  // namespace strandel::client
