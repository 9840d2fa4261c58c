#include "client/tasks/silence_watch.h"

namespace strandel::client {

SilenceWatch::SilenceWatch(Session& session, Scheduler& scheduler, std::chrono::seconds limit)
    : scheduler_(scheduler) {
  job_ = scheduler_.Add(
      [&session, limit] { return session.DropIfSilent(limit); },
      Scheduler::Clock::now());
}

SilenceWatch::~SilenceWatch() { scheduler_.Remove(job_); }

}  // namespace strandel::client
