#pragma once

// What belongs to one device across its runs: its configuration, its
// logger, the rollback guard, the io pool its connections share, its
// figures, the status file (the single agent only) and its own note of a
// refused certificate. A run borrows it; nothing of one device is kept
// process-wide, so a fleet's devices never see each other's state.

#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/process.h"
#include "certmgr/store.h"
#include "client/stats.h"
#include "config/config.h"

namespace strandel::net {
class IoPool;
}
namespace strandel::safeapply {
class Guard;
}

namespace strandel::client {

class StatusBoard;

struct DeviceOptions {
  // Receives the device's log lines instead of standard output (tests).
  base::Logger::Sink logSink;
  // Drops the device's log lines unformatted (the fleet's quiet devices).
  bool quiet = false;
  // Counted into when set (the fleet).
  SessionStats* stats = nullptr;
  // Keeps pushed configuration changes undoable until the controller is
  // reached after them. None: changes are applied without a rollback record.
  safeapply::Guard* guard = nullptr;
  // Runs the connections' stream work when set (a fleet's devices share
  // one); else each connection runs its own io thread.
  std::shared_ptr<net::IoPool> ioPool;
  // The operator's status file; none for a fleet's devices.
  StatusBoard* status = nullptr;
};

class DeviceContext {
 public:
  DeviceContext(std::shared_ptr<config::Config> config, DeviceOptions options = {});
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  const std::shared_ptr<config::Config> config;
  base::Logger logger;
  safeapply::Guard* const guard;
  const std::shared_ptr<net::IoPool> ioPool;
  StatusBoard* const status;
  // That the controller refused this device's certificate, for its next run.
  certmgr::RejectionNote certRejection;
  // Runs the device's tools and the controller's shell commands.
  const base::ProcessRunner runner;

  void NotePhase(SessionStats::Phase phase) { stats_->phase.store(phase, std::memory_order_relaxed); }
  SessionStats& Stats() { return *stats_; }

 private:
  SessionStats ownStats_;
  SessionStats* stats_;
};

}  // namespace strandel::client
