#pragma once

// The report sent once after the subscription (identity, versions, the
// device's documents), collected on the worker: a switch's documents come
// from its tools, which may take a while.

#include <chrono>

#include "client/device_side.h"
#include "client/link.h"
#include "client/tasks/scheduler.h"
#include "client/tasks/worker.h"

namespace strandel::client {

class ImmediateReport {
 public:
  // Starts the collection at once; `link` and `side` must outlive the
  // worker.
  ImmediateReport(SessionLink& link, DeviceSide& side, Worker& worker,
                  std::chrono::steady_clock::time_point start);
  ImmediateReport(const ImmediateReport&) = delete;
  ImmediateReport& operator=(const ImmediateReport&) = delete;
};

}  // namespace strandel::client
