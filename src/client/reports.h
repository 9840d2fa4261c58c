#pragma once

// The send step every producer of ingest items goes through, and the
// simulated reports both kinds of device send (the generator's health,
// watchdog, scan and ping reports).

#include <memory>
#include <vector>

#include "base/json.h"
#include "client/device_side.h"
#include "simulated_ap/population.h"

namespace strandel::client {

class SessionLink;

// Encodes the items and queues them as one batch; an item whose output
// cannot be encoded is left out. Failures are logged, not returned.
void SendItems(SessionLink& link, const std::vector<json::Value>& items);

// The generator's reports, shared by both kinds of device.
class SimulatedReports {
 public:
  explicit SimulatedReports(std::unique_ptr<simulated_ap::Generator> gen) : gen_(std::move(gen)) {}

  simulated_ap::Generator& Generator() { return *gen_; }
  // Health check, heartbeat, service watchdog and the state-gated scan and
  // ping reports.
  std::vector<PeriodicReport> Table(SessionLink& link, const state::DeviceState& pushed);
  // The simulated firmware-upgrade report for a newly pushed version.
  void FirmwareSequence(const std::string& version, SessionLink& link);

 private:
  std::unique_ptr<simulated_ap::Generator> gen_;
};

}  // namespace strandel::client
