#pragma once

// Renews the client certificate when it is due, while the session is up.
// The check runs on the device's scheduler; the enrolment itself on the
// worker, so it never holds up the periodic reports. Failed renewals are
// retried 30 s later, doubling up to an hour.

#include <memory>
#include <string>

#include "certmgr/store.h"
#include "client/device_context.h"
#include "client/link.h"
#include "client/tasks/scheduler.h"
#include "client/tasks/worker.h"

namespace strandel::client {

class Renewal {
 public:
  Renewal(SessionLink& link, DeviceContext& device, Scheduler& scheduler, Worker& worker);
  // Cancels a renewal under way.
  ~Renewal();
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;

 private:
  struct State;

  Scheduler::Clock::time_point Check();

  SessionLink& link_;
  DeviceContext& device_;
  Scheduler& scheduler_;
  Worker& worker_;
  // Shared with the renewal on the worker, which may finish after this
  // task is gone.
  std::shared_ptr<State> state_;
  int job_ = 0;
  // What the store held when its files last changed.
  std::string lastSignature_;
  certmgr::StoreCheck check_;
  bool clockNoted_ = false;
  std::string lastDue_;
};

}  // namespace strandel::client
