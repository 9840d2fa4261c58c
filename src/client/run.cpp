#include "client/run.h"

#include <optional>

#include "base/stack.h"
#include "certmgr/certmgr.h"
#include "client/commands/push_state.h"
#include "client/commands/rollback_report.h"
#include "client/commands/router.h"
#include "client/commands/shell_command.h"
#include "client/dialer.h"
#include "client/session.h"
#include "client/status.h"
#include "client/tasks/immediate_report.h"
#include "client/tasks/keepalive.h"
#include "client/tasks/periodic_reports.h"
#include "client/tasks/periods.h"
#include "client/tasks/renewal.h"
#include "client/tasks/scheduler.h"
#include "client/tasks/status_refresh.h"
#include "client/tasks/worker.h"
#include "net/websocket.h"

namespace strandel::client {

using base::Error;
using base::Status;

namespace {

// The store's certificate to the status file.
void ReportCertificate(const DeviceContext& device) {
  if (device.status == nullptr) return;
  certmgr::Store store(device.config->Connection.CertDir());
  const certmgr::StoreCheck check = store.Check();
  device.status->SetCertificate(check.state == certmgr::StoreState::kComplete
                                    ? std::optional<certmgr::CertInfo>(check.cert)
                                    : std::nullopt);
}

// Waits for the stop signal (no error) or the loss of the connection,
// running the session's periodic work meanwhile.
Status Wait(Session& session, Scheduler& scheduler, const base::OneShot& stop) {
  scheduler.Run([&] { return stop.Fired() || session.Lost().Fired(); });
  if (stop.Fired()) {
    session.Log().Print("Shutting down...");
    return base::Ok();
  }
  session.Log().Print("🔌 Connection lost — returning so the manager can reconnect");
  return Error("connection lost");
}

}  // namespace

Status RunSession(DeviceContext& device, const base::OneShot& stop) {
  const auto start = std::chrono::steady_clock::now();
  device.NotePhase(SessionStats::kConnecting);
  auto finish = [&device](Status st) {
    if (device.status != nullptr) device.status->SessionDown(st ? std::string() : st.error().Message());
    return st;
  };

  if (auto st = certmgr::RegisterCertificates(*device.config, device.logger, &stop, &device.certRejection);
      !st) {
    return finish(Error::Wrap("register certificates", st.error()));
  }
  ReportCertificate(device);
  auto dialed = Dialer(device).Dial(stop);
  if (!dialed) return finish(Error::Wrap("connect", dialed.error()));

  Session session(device, std::move(*dialed), stop);
  Scheduler scheduler(session.Waker());
  // Fires once the session's wait is over: the device's tools still
  // running for a report are ended then.
  base::OneShot winding;
  auto side = MakeDeviceSide(device, winding, start);
  PushState pushState(session, device, *side);
  ShellCommands shell(session, device.runner, device.config->AP.SerialNumber);
  CommandRouter router(session, pushState, shell);
  std::optional<RollbackReport> rollbacks;

  Status result = session.Open(router);
  if (result) {
    // Rollbacks from before the session, and any that happen while it lasts.
    rollbacks.emplace(session, device.guard, scheduler);
    Worker worker;
    ImmediateReport immediate(session, *side, worker, start);
    device.logger.Printf("✅ Connected to %s! MAC: %s, Model: %s", session.Host().c_str(),
                         device.config->AP.MACAddress.c_str(), device.config->AP.Model.c_str());
    if (device.status != nullptr) device.status->SessionUp(session.Host());
    device.NotePhase(SessionStats::kConnected);

    PeriodicReports reports(session, scheduler, *device.config,
                            side->PeriodicReports(session, pushState.Pushed()));
    Keepalive keepalive(session, *device.config);
    std::optional<StatusRefresh> status;
    if (device.status != nullptr) {
      status.emplace(*device.status, scheduler, [&session] { return session.Figures(); });
    }
    Renewal renewal(session, device, scheduler, worker);

    // The run's deep part (enrolment, TLS set-up) is over; from here this
    // thread runs the periodic work and otherwise waits.
    base::ReleaseUnusedStack();
    result = Wait(session, scheduler, stop);
    winding.Fire();
  }
  session.Close();
  return finish(std::move(result));
}

}  // namespace strandel::client
