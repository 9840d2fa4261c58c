#pragma once

// The operator's view of the running agent: a small JSON file that the
// agent replaces atomically whenever something worth showing changes, and
// that `strandel -status` reads without talking to the agent. It lives on
// the RAM file system ("/var/run", through the device root), so frequent
// rewrites cost no flash.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/device.h"
#include "base/json.h"
#include "certmgr/store.h"

namespace strandel::client {

inline constexpr char kStatusFile[] = "/var/run/strandel.status.json";

// The single agent's board; a fleet's devices have none. Thread-safe.
class StatusBoard {
 public:
  // Starts writing the file under `root`; until then every update stays in
  // memory (tests that build clients in-process write nothing).
  void Start(const base::DeviceRoot& root, const std::string& version, const std::string& serial);
  // Whether the file is being written (Start called, Stop not yet).
  bool Writing() const;
  // Removes the file at an orderly end of the process, unless another
  // process has written it since: the file is then that agent's view.
  // Only the process holding the agent's lock calls Start, so a second
  // agent refused at start-up neither writes nor removes the file.
  void Stop();

  void SessionUp(const std::string& host);
  void SessionDown(const std::string& error);
  void SetLastError(const std::string& error);
  void SetCertificate(const std::optional<certmgr::CertInfo>& cert);
  // When the last ingest batch went out (seconds since the epoch).
  void SetLastTelemetry(int64_t at);
  void SetQueues(size_t send, size_t data, size_t capacity);

  json::Object Snapshot() const;

 private:
  void WriteLocked();

  mutable std::mutex mu_;
  std::optional<std::string> path_;
  json::Object state_;
};

// The readable block of `strandel -status` for a status object, judged at
// `now` (seconds since the epoch); `running` says whether the agent that
// wrote it is still alive.
std::string FormatStatus(const json::Object& status, int64_t now, bool running);

// `strandel -status [-json]`: prints the running agent's state; 0 when an
// agent is running, 1 when none is (the last known state is still printed
// when there is one).
int PrintStatus(const base::DeviceRoot& root, bool asJson);

}  // namespace strandel::client
