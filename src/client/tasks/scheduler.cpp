#include "client/tasks/scheduler.h"

#include <algorithm>

#include "base/stack.h"

namespace strandel::client {

namespace {
// An idle session still wakes this often, so no lost notification can
// park it for good.
constexpr auto kLongWait = std::chrono::hours(1);
}  // namespace

int Scheduler::Add(Job job, Clock::time_point first) {
  auto entry = std::make_unique<Entry>();
  entry->id = ++nextId_;
  entry->job = std::move(job);
  entry->next = first;
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  return nextId_;
}

void Scheduler::Remove(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const std::unique_ptr<Entry>& e) { return e->id == id; });
}

void Scheduler::Wake(int id) {
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e->id == id) e->woken.store(true);
    }
  }
  waker_.Notify();
}

void Scheduler::WakeAll() {
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) e->woken.store(true);
  }
  waker_.Notify();
}

void Scheduler::Run(const std::function<bool()>& over) {
  base::StackTrimmer trimmer;
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (over()) return;
    const auto now = now_();
    Entry* due = nullptr;
    Clock::time_point earliest = now + kLongWait;
    {
      std::lock_guard lock(mu_);
      for (auto& e : entries_) {
        if (e->woken.load()) e->next = std::min(e->next, now);
        if (e->next <= now && (due == nullptr || e->next < due->next)) due = e.get();
        earliest = std::min(earliest, e->next);
      }
    }
    if (due == nullptr) {
      trimmer.MaybeRelease();
      waker_.WaitChange(seen, earliest);
      continue;
    }
    // Only this thread adds, removes and runs jobs: the entry stays.
    due->woken.store(false);
    due->next = due->job();
  }
}

}  // namespace strandel::client
