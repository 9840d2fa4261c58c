#pragma once

// Keeps the status file's live figures current while the session is up:
// the queue depths and when the last batch went out (the file is only
// rewritten when they changed).

#include <cstdint>
#include <functional>

#include "client/status.h"
#include "client/tasks/scheduler.h"

namespace strandel::client {

struct SessionFigures {
  size_t protocolFrames = 0;
  size_t dataFrames = 0;
  size_t capacity = 0;
  // Seconds since the epoch; 0 before the first batch.
  int64_t lastBatch = 0;
};

class StatusRefresh {
 public:
  StatusRefresh(StatusBoard& board, Scheduler& scheduler, std::function<SessionFigures()> figures);
  ~StatusRefresh();
  StatusRefresh(const StatusRefresh&) = delete;
  StatusRefresh& operator=(const StatusRefresh&) = delete;

 private:
  Scheduler& scheduler_;
  int job_ = 0;
};

}  // namespace strandel::client
