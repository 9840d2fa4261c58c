#include "client/tasks/silence_watch.h"

#include "base/format.h"

namespace strandel::client {

SilenceWatch::SilenceWatch(Session& session, Scheduler& scheduler, std::chrono::seconds limit)
    : scheduler_(scheduler) {
  job_ = scheduler_.Add(
      [&session, limit] {
        const auto silence = session.Silence();
        if (silence < limit) return Scheduler::Clock::now() + (limit - silence);
        // The session ends as a lost connection; the run's wait ends with it.
        session.Log().Printf(
            "🔌 Nothing received from the controller for %s; dropping the silent connection",
            base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence)).c_str());
        session.Drop();
        return Scheduler::Clock::time_point::max();
      },
      Scheduler::Clock::now());
}

SilenceWatch::~SilenceWatch() { scheduler_.Remove(job_); }

}  // namespace strandel::client
