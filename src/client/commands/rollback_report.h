#pragma once

// Tells the controller that configurations it pushed were rolled back
// because it was not reached after them. A report leaves the disk only once
// its frame was written: a session that ends before that leaves it for the
// next one. Each report is queued once per session; a rollback while the
// session is up is reported at once.

#include <memory>
#include <mutex>
#include <vector>

#include "client/link.h"
#include "client/tasks/scheduler.h"
#include "safeapply/safeapply.h"

namespace strandel::client {

class RollbackReport {
 public:
  // Queues what the guard holds unreported and listens for more. Without
  // a guard there is nothing to report.
  RollbackReport(SessionLink& link, safeapply::Guard* guard, Scheduler& scheduler);
  // Stops listening; the reports whose frames were written leave the disk.
  ~RollbackReport();
  RollbackReport(const RollbackReport&) = delete;
  RollbackReport& operator=(const RollbackReport&) = delete;

 private:
  // Shared with the frames' written notes, which run on the io thread.
  struct State {
    std::mutex mu;
    std::vector<safeapply::Report> queued;
    std::vector<safeapply::Report> written;
  };

  void Report();
  void ClearWritten();

  SessionLink& link_;
  safeapply::Guard* const guard_;
  Scheduler& scheduler_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int job_ = 0;
};

}  // namespace strandel::client
