#pragma once

// Counters for devctl's summary line: what a controller holding many
// devices wants to see every few seconds instead of one line per frame.
// Every field is touched on the server's io thread only (sessions, EST
// handlers and the ticker all run there), so none needs to be atomic.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace strandel::devctl {

struct Stats {
  // Current state.
  uint64_t connected = 0;   // WebSocket sessions open
  uint64_t subscribed = 0;  // of them, with a confirmed subscription
  // Running totals; the summary shows the first five as differences.
  uint64_t opened = 0;       // WebSocket sessions accepted
  uint64_t closed = 0;       // sessions ended with a closing handshake
  uint64_t dropped = 0;      // sessions ended without one
  uint64_t frames = 0;       // frames received from devices
  uint64_t bytes = 0;        // their payload bytes
  uint64_t enrolled = 0;     // certificates issued (simpleenroll and simplereenroll)
  uint64_t enrolErrors = 0;  // enrolment requests answered without a certificate
  uint64_t errors = 0;       // failed TLS handshakes and upgrades, refused or rejected sessions
};

// "devctl: 1000 connected, 1000 subscribed, +3 sessions, 2 closed, 0 dropped;
// received 41.2 frames/s, 96.1 KiB/s; 1000 enrolled, 0 enrol errors, 0 errors"
// for the interval from `last` to `now`, `seconds` long.
std::string SummaryLine(const Stats& now, const Stats& last, double seconds);

// Prints SummaryLine every period on the io context's thread until destroyed
// or the context stops. Construct and destroy it on a thread that does not
// race the io thread (before Start, after Stop of the server).
class SummaryTicker {
 public:
  SummaryTicker(boost::asio::io_context& ioc, const Stats& stats, std::chrono::milliseconds period,
                std::function<void(const std::string&)> print);
  ~SummaryTicker();
  SummaryTicker(const SummaryTicker&) = delete;
  SummaryTicker& operator=(const SummaryTicker&) = delete;

 private:
  void Schedule();

  const Stats& stats_;
  std::chrono::milliseconds period_;
  std::function<void(const std::string&)> print_;
  boost::asio::steady_timer timer_;
  Stats last_;
  std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace strandel::devctl
