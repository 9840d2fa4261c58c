#include "app/enrol.h"

#include "base/log.h"
#include "certmgr/certmgr.h"
#include "client/status.h"

namespace strandel::app {

void EnrolAtStartup(const config::Config& cfg, const discovery::Identity& id, const std::string& certDir,
                    base::Logger* logger, const base::OneShot* stop, client::StatusBoard* status) {
  base::Logger& log = logger != nullptr ? *logger : base::Log();
  // Without a configured host there is none to enrol with yet; the run's
  // certificate step picks one from the candidate hosts then.
  if (cfg.Connection.Host.empty()) return;
  const std::string host = certmgr::EstHost(cfg);
  certmgr::ManagerOptions options;
  options.stop = stop;
  certmgr::Manager manager = certmgr::New(host, certDir, options);
  // A rejection by the controller is only known to a run, which acts on it.
  const certmgr::StoreDecision decision = certmgr::DecideStore(manager, /*rejection=*/nullptr);
  for (const auto& note : decision.notes) log.Print(note);
  if (!decision.enrol) {
    log.Printf("Found existing EST client certificates in %s", certDir.c_str());
    return;
  }
  log.Printf("Certificates missing in %s — starting EST registration with %s...", certDir.c_str(),
             host.c_str());
  // Start-up reports no device address.
  if (auto st = manager.Register(id.SerialNumber, id.MACAddress, id.Model, ""); !st) {
    // Stopped, not failed: nothing for the operator to act on.
    if (st.error().Is(base::ErrorKind::kStopped)) return;
    log.Printf("WARNING: EST registration failed: %s", st.error().Message().c_str());
    if (status != nullptr) status->SetLastError("EST registration: " + st.error().Message());
    return;
  }
  log.Printf("SUCCESS: EST registration complete! Saved certificates to %s", certDir.c_str());
}

}  // namespace strandel::app
