#pragma once

// A session as its tasks and command handlers see it, without a
// connection: what they queue is kept for the test to look at, the frames'
// written notes run when the test says the frames were written, and the
// log lines are collected.

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "client/link.h"

namespace strandel::testing {

class FakeLink final : public client::SessionLink {
 public:
  explicit FakeLink(std::string prefix = "[T1] ")
      : log_([this](std::string_view line) { Add(line); }, std::move(prefix), false) {}

  bool QueueFrame(std::string frame, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (stop.Fired()) return false;
    frames_.push_back(std::move(frame));
    return true;
  }
  base::Status QueueBatch(const std::vector<json::Value>& items, std::function<void()> onWritten) override {
    std::lock_guard lock(mu_);
    if (stop.Fired()) return base::Error("context canceled", base::ErrorKind::kStopped);
    batches_.emplace_back(items);
    pendingWritten_.push_back(std::move(onWritten));
    return base::Ok();
  }
  void Reconnect(const std::string& reason) override {
    std::lock_guard lock(mu_);
    reconnects_.push_back(reason);
  }
  std::string Host() const override { return host; }
  const base::OneShot& Stop() const override { return stop; }
  const base::OneShot& Ended() const override { return ended; }
  base::Logger& Log() override { return log_; }

  // The writer took every batch queued so far: their written notes run.
  void WriteAll() {
    std::vector<std::function<void()>> notes;
    {
      std::lock_guard lock(mu_);
      notes.swap(pendingWritten_);
    }
    for (auto& n : notes) {
      if (n) n();
    }
  }
  std::vector<std::vector<json::Value>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::string> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> Reconnects() const {
    std::lock_guard lock(mu_);
    return reconnects_;
  }
  std::string Logged() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  // The moments lines containing `text` were logged.
  std::vector<std::chrono::steady_clock::time_point> LoggedAt(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) out.push_back(times_[i]);
    }
    return out;
  }

  std::string host = "controller.test";
  base::OneShot stop;
  base::OneShot ended;

 private:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    times_.push_back(std::chrono::steady_clock::now());
  }

  mutable std::mutex mu_;
  base::Logger log_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> frames_;
  std::vector<std::vector<json::Value>> batches_;
  std::vector<std::function<void()>> pendingWritten_;
  std::vector<std::string> reconnects_;
};

}  // namespace strandel::testing
