#pragma once

// Drops a connection on which nothing at all arrived for too long: a path
// that silently lost its state delivers no FIN and no RST, and TCP gives up
// on its own only after some fifteen minutes.

#include <chrono>

#include "client/session.h"
#include "client/tasks/scheduler.h"

namespace strandel::client {

class SilenceWatch {
 public:
  SilenceWatch(Session& session, Scheduler& scheduler, std::chrono::seconds limit);
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

 private:
  Scheduler& scheduler_;
  int job_ = 0;
};

}  // namespace strandel::client
