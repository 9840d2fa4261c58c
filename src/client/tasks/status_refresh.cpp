#include "client/tasks/status_refresh.h"

namespace strandel::client {

namespace {
constexpr auto kStatusRefresh = std::chrono::seconds(10);
}  // namespace

StatusRefresh::StatusRefresh(StatusBoard& board, Scheduler& scheduler,
                             std::function<SessionFigures()> figures)
    : scheduler_(scheduler) {
  job_ = scheduler_.Add(
      [&board, figures = std::move(figures)] {
        if (board.Writing()) {
          const SessionFigures f = figures();
          board.SetQueues(f.protocolFrames, f.dataFrames, f.capacity);
          board.SetLastTelemetry(f.lastBatch);
        }
        return Scheduler::Clock::now() + kStatusRefresh;
      },
      Scheduler::Clock::now());
}

StatusRefresh::~StatusRefresh() { scheduler_.Remove(job_); }

}  // namespace strandel::client
