#include "base/sync.h"

namespace strandel::base {

void Waker::Notify() {
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

uint64_t Waker::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void Waker::WaitChange(uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return epoch_ != seen; });
}

bool OneShot::Fire() {
  std::vector<Waker*> wakers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    firedAt_ = Clock::now();
    wakers = wakers_;
    // Notify while subscribed wakers cannot be unsubscribed and destroyed:
    // Unsubscribe takes mu_ too.
    for (Waker* w : wakers) w->Notify();
  }
  cv_.notify_all();
  return true;
}

bool OneShot::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

Clock::time_point OneShot::FiredAt() const {
  std::lock_guard lock(mu_);
  return firedAt_;
}

void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool OneShot::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

OneShot::Subscription OneShot::Subscribe(Waker* w) const {
  std::lock_guard lock(mu_);
  wakers_.push_back(w);
  return Subscription(this, w);
}

void OneShot::Unsubscribe(Waker* w) const {
  std::lock_guard lock(mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

OneShot::Subscription& OneShot::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (event_ != nullptr) event_->Unsubscribe(waker_);
    event_ = o.event_;
    waker_ = o.waker_;
    o.event_ = nullptr;
  }
  return *this;
}

OneShot::Subscription::~Subscription() {
  if (event_ != nullptr) event_->Unsubscribe(waker_);
}

}  // namespace strandel::base
