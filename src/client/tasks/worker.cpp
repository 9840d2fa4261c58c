#include "client/tasks/worker.h"

#include <thread>

namespace strandel::client {

Worker::~Worker() {
  std::unique_lock lock(mu_);
  closing_ = true;
  jobs_.clear();
  idle_.wait(lock, [this] { return !running_; });
}

void Worker::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  jobs_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  try {
    // Detached: a thread that ran out of work gives its stack back as it
    // ends, instead of keeping it until someone joins it.
    std::thread([this] { Loop(); }).detach();
  } catch (...) {
    running_ = false;
    jobs_.pop_back();
    throw;
  }
}

void Worker::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty() || closing_) {
        running_ = false;
        // Under the lock: the destructor cannot see the worker idle, and
        // free it, before this thread is done with it.
        idle_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace strandel::client
