#pragma once

// Waiting primitives: one-shot events (the stop signal, a session's
// confirmation, loss and end), bounded queues (a session's protocol and data
// queues) and a Waker that lets one thread wait for the first of several of
// them without polling.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace strandel::base {

using Clock = std::chrono::steady_clock;

// A change counter a thread can sleep on. Producers call Notify(); a waiter
// reads Epoch(), checks its conditions, then WaitChange(epoch, deadline), so
// a notification between the check and the wait is never lost.
class Waker {
 public:
  void Notify();
  uint64_t Epoch() const;
  // Returns when the epoch differs from `seen` or the deadline passes.
  void WaitChange(uint64_t seen, Clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t epoch_ = 0;
};

// Fires once; every waiter sees it fired from then on.
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Returns true for the call that fired it, false when it had fired already.
  bool Fire();
  bool Fired() const;
  // When it fired; meaningful only once Fired() is true.
  Clock::time_point FiredAt() const;
  void Wait() const;
  // True when fired within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }
  bool WaitUntil(Clock::time_point deadline) const;

  // Wakers notified when this fires. Subscribe returns a handle whose
  // destruction unsubscribes, so long-lived events (the stop signal) do not
  // collect wakers of finished runs.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(const OneShot* e, Waker* w) : event_(e), waker_(w) {}
    Subscription(Subscription&& o) noexcept : event_(o.event_), waker_(o.waker_) { o.event_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    const OneShot* event_ = nullptr;
    Waker* waker_ = nullptr;
  };
  [[nodiscard]] Subscription Subscribe(Waker* w) const;

 private:
  void Unsubscribe(Waker* w) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  Clock::time_point firedAt_{};
  mutable std::vector<Waker*> wakers_;
};

// Waits for the first of: timeout, `stop` fired. Returns true when `stop`
// fired (and so the caller should give up).
template <class Rep, class Period>
bool SleepOrStop(const OneShot& stop, std::chrono::duration<Rep, Period> d) {
  return stop.WaitFor(d);
}

// A FIFO of at most `capacity` items. Push waits up to a timeout for room
// (or until `stop` fires); pops never block unless asked to.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, Waker* waker = nullptr)
      : capacity_(std::max<size_t>(capacity, 1)), waker_(waker) {}

  // Returns false when there was no room before the deadline or stop fired.
  bool Push(T item, Clock::duration timeout, const OneShot* stop = nullptr) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (items_.size() >= capacity_) {
      if (stop != nullptr && stop->Fired()) return false;
      // Short slices let the stop signal be seen without a second condition.
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      if (notFull_.wait_until(lock, slice) == std::cv_status::timeout && Clock::now() >= deadline) {
        if (items_.size() >= capacity_) return false;
      }
    }
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    if (waker_ != nullptr) waker_->Notify();
    return true;
  }

  bool TryPush(T item) { return Push(std::move(item), Clock::duration::zero()); }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  // Waits up to timeout for an item.
  std::optional<T> Pop(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  Waker* waker_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
};

}  // namespace strandel::base
