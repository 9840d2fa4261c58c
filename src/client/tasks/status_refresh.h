#pragma once

// Keeps the status file's live figures current while the session is up:
// the queue depths and when the last batch went out (the file is only
// rewritten when they changed).

#include <cstdint>
#include <functional>

#include "client/session.h"
#include "client/status.h"
#include "client/tasks/scheduler.h"

namespace strandel::client {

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
