#include "client/commands/rollback_report.h"

#include <algorithm>

#include "simulated_ap/firmware.h"
#include "telemetry/ingest.h"
#include "telemetry/utc_time.h"

namespace strandel::client {

RollbackReport::RollbackReport(SessionLink& link, safeapply::Guard* guard, Scheduler& scheduler)
    : link_(link), guard_(guard), scheduler_(scheduler) {
  if (guard_ == nullptr) return;
  // Woken by the guard's rollbacks and by written frames; the file is
  // rewritten here, off the io thread, since the guard may be busy
  // restoring another change.
  job_ = scheduler_.Add(
      [this] {
        Report();
        ClearWritten();
        return Scheduler::Clock::time_point::max();
      },
      Scheduler::Clock::time_point::max());
  guard_->SetRollbackListener([&scheduler = scheduler_, job = job_] { scheduler.Wake(job); });
  Report();
}

RollbackReport::~RollbackReport() {
  if (guard_ == nullptr) return;
  // Once this returns the guard no longer calls into the session.
  guard_->SetRollbackListener({});
  scheduler_.Remove(job_);
  ClearWritten();
}

void RollbackReport::ClearWritten() {
  std::vector<safeapply::Report> written;
  {
    std::lock_guard lock(state_->mu);
    written.swap(state_->written);
  }
  if (!written.empty()) guard_->ClearReports(written);
}

void RollbackReport::Report() {
  base::Logger& log = link_.Log();
  std::vector<safeapply::Report> reports = guard_->UnreportedRollbacks();
  {
    std::lock_guard lock(state_->mu);
    std::erase_if(reports, [this](const safeapply::Report& r) {
      return std::find(state_->queued.begin(), state_->queued.end(), r) != state_->queued.end();
    });
  }
  std::vector<json::Value> items;
  std::vector<safeapply::Report> sending;
  for (safeapply::Report& report : reports) {
    json::Object out;
    json::Array packages;
    for (const std::string& p : report.packages) packages.emplace_back(p);
    out["packages"] = std::move(packages);
    out["reason"] = report.reason;
    out["rolled_back_at"] = telemetry::FormatRFC3339UTC(report.rolledBackAtMs / 1000);
    out["source"] = report.source;
    json::Value item =
        telemetry::MakeItem("configuration_rollback", "strandel", 1, json::Value(std::move(out)));
    auto wire = telemetry::ToWireItem(item);
    if (!wire) {
      log.Printf("❌ Failed to encode configuration_rollback output: %s", wire.error().Message().c_str());
      continue;
    }
    items.push_back(std::move(*wire));
    sending.push_back(std::move(report));
  }
  if (items.empty()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->queued.insert(state_->queued.end(), sending.begin(), sending.end());
  }
  auto written = [state = state_, &log, &scheduler = scheduler_, job = job_, sending] {
    for (const safeapply::Report& r : sending) {
      log.Printf("📤 Sent configuration_rollback (%zu package(s) restored after an unconfirmed change)",
                 r.packages.size());
    }
    {
      std::lock_guard lock(state->mu);
      state->written.insert(state->written.end(), sending.begin(), sending.end());
    }
    scheduler.Wake(job);
  };
  if (auto st = link_.QueueBatch(items, std::move(written)); !st) {
    // Kept on disk: the next session tries again.
    log.Printf("❌ Failed to send configuration_rollback: %s", st.error().Message().c_str());
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->queued, [&sending](const safeapply::Report& r) {
      return std::find(sending.begin(), sending.end(), r) != sending.end();
    });
  }
}

}  // namespace strandel::client
