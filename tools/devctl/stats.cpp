#include "devctl/stats.h"

#include <cstdio>

namespace strandel::devctl {

std::string SummaryLine(const Stats& now, const Stats& last, double seconds) {
  const double s = seconds > 0 ? seconds : 1;
  auto delta = [](uint64_t a, uint64_t b) { return static_cast<unsigned long long>(a >= b ? a - b : 0); };
  char buf[320];
  std::snprintf(
      buf, sizeof buf,
      "devctl: %llu connected, %llu subscribed, +%llu sessions, %llu closed, %llu dropped; "
      "received %.1f frames/s, %.1f KiB/s; %llu enrolled, %llu enrol errors, %llu errors",
      static_cast<unsigned long long>(now.connected), static_cast<unsigned long long>(now.subscribed),
      delta(now.opened, last.opened), delta(now.closed, last.closed), delta(now.dropped, last.dropped),
      static_cast<double>(delta(now.frames, last.frames)) / s,
      static_cast<double>(delta(now.bytes, last.bytes)) / 1024.0 / s,
      static_cast<unsigned long long>(now.enrolled), static_cast<unsigned long long>(now.enrolErrors),
      static_cast<unsigned long long>(now.errors));
  return buf;
}

SummaryTicker::SummaryTicker(boost::asio::io_context& ioc, const Stats& stats,
                             std::chrono::milliseconds period, std::function<void(const std::string&)> print)
    : stats_(stats),
      period_(period),
      print_(std::move(print)),
      timer_(ioc),
      lastAt_(std::chrono::steady_clock::now()) {
  Schedule();
}

SummaryTicker::~SummaryTicker() { timer_.cancel(); }

void SummaryTicker::Schedule() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    const Stats current = stats_;
    print_(SummaryLine(current, last_, std::chrono::duration<double>(now - lastAt_).count()));
    last_ = current;
    lastAt_ = now;
    Schedule();
  });
}

}  // namespace strandel::devctl
