#pragma once

// The simulated access point's population: its wireless clients (how many,
// their station addresses, their arrivals and departures). It holds what the
// access point's documents draw on besides: the configuration, the random
// source, the clock, the wired sources and the send slot. The documents
// themselves come from the stateless builders (builders.h, events.h,
// firmware.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "config/config.h"
#include "simulated_ap/send_slot.h"
#include "simulated_ap/wired_sources.h"
#include "telemetry/random.h"

namespace strandel::simulated_ap {

struct GeneratorOptions {
  telemetry::Random* random = nullptr;  // nullptr: one of its own, seeded from Random::Process()
  WallClock now;                        // empty: std::chrono::system_clock::now
  WiredSources wired;
};

// One simulated arrival (+1), departure (-1) or nothing (0, empty texts).
struct ChurnEvent {
  int delta = 0;
  std::string mac;
  std::string bssid;
};

class Generator {
 public:
  Generator(const config::Config& config, GeneratorOptions options = {});
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const config::Config& Config() const { return config_; }

  // ---- wireless clients ----
  int clientCount() const;
  size_t ActiveMACCount() const;
  // The station address of client index i: drawn the first time it is
  // asked for, the same in every later document.
  std::string StableMAC(int index);
  ChurnEvent ChurnOnce();

  // ---- send slot ----
  // The session's scheduler waits for the slot through the generator it
  // already holds; both calls are the SendSlot's.
  const SendSlot& Slot() const { return slot_; }
  std::chrono::milliseconds SlotDelay() { return slot_.SlotDelay(); }
  bool WaitForSlot(const base::OneShot& stop, const base::OneShot* done = nullptr) {
    return slot_.WaitForSlot(stop, done);
  }

  // The access point's random source (its own unless the options gave one).
  telemetry::Random& Random() { return random_; }

  // Whole seconds since the epoch from the generator's clock.
  int64_t NowSeconds() const;

  // The "/usr/share/ucentral/telemetry.uc" item of the current population,
  // with the ports and wired clients of the wired sources; safe to call from
  // two threads.
  json::Value GenerateTelemetry(int64_t uptime);

 private:
  const config::Config& config_;
  std::unique_ptr<telemetry::Random> ownRandom_;
  telemetry::Random& random_;
  WallClock now_;
  WiredSources wired_;
  SendSlot slot_;

  mutable std::shared_mutex mu_;  // guards clientCount_, stableMACs_, activeMACs_
  int clientCount_ = 0;
  std::unordered_map<int, std::string> stableMACs_;
  std::vector<std::string> activeMACs_;
};

// NewGenerator(config) as the client builds it.
std::unique_ptr<Generator> NewGenerator(const config::Config& config, GeneratorOptions options = {});

}  // namespace strandel::simulated_ap
