// The controller client's per-run certificate step, kept apart from the
// enrolment itself because it alone reads the shared configuration.

#include "base/format.h"
#include "certmgr/certmgr.h"
#include "config/config.h"
#include "net/https.h"

namespace strandel::certmgr {

StoreDecision DecideStore(Manager& manager, RejectionNote* rejection) {
  StoreDecision d;
  std::string recovered;
  d.check = manager.CheckStore(&recovered);
  if (!recovered.empty()) d.notes.push_back("Certificate store: " + recovered);
  const std::string& dir = manager.CertDir();
  switch (d.check.state) {
    case StoreState::kEmpty:
      d.enrol = true;
      return d;
    case StoreState::kPartial:
      d.enrol = true;
      d.notes.push_back("⚠️  Certificate store in " + dir + " is partial: " + d.check.reason +
                        "; enrolling again");
      return d;
    case StoreState::kComplete:
      break;
  }
  const int64_t now = CertClockNow();
  const CertInfo& cert = d.check.cert;
  switch (JudgeCertificate(cert, now, EarliestPlausibleTime())) {
    case CertVerdict::kExpired:
      d.enrol = true;
      d.notes.push_back("⚠️  Client certificate in " + dir + " expired at " + FormatUtc(cert.notAfter) +
                        "; enrolling afresh");
      break;
    case CertVerdict::kClockNotSet:
      d.notes.push_back("⏳ Clock reads " + FormatUtc(now) + ", before this build (" +
                        FormatUtc(EarliestPlausibleTime()) +
                        "): not set yet, so the certificate's dates are not judged and it is kept");
      break;
    case CertVerdict::kNotYetValid:
      d.notes.push_back("⏳ Client certificate is valid from " + FormatUtc(cert.notBefore) +
                        " but the clock reads " + FormatUtc(now) + ": keeping it (the clock is behind)");
      break;
    case CertVerdict::kUsable:
      break;
  }
  if (rejection != nullptr) {
    if (auto why = rejection->Take()) {
      d.rejected = *why;
      if (!d.enrol) {
        d.enrol = true;
        d.notes.push_back("⚠️  The controller rejected the client certificate on every host (" + *why +
                          "); enrolling afresh");
      }
    }
  }
  return d;
}

std::string EstHost(const config::Config& config, const std::string& connectedHost) {
  const std::string& configured = config.Connection.Host;
  if (connectedHost.empty()) {
    if (!configured.empty()) return configured;
    const auto candidates = config.CandidateHosts();
    return candidates.empty() ? std::string() : candidates.front();
  }
  const std::string_view port = net::SplitHostPort(configured).second;
  if (port.empty() || !net::SplitHostPort(connectedHost).second.empty()) return connectedHost;
  const bool bareV6 = connectedHost.find(':') != std::string::npos && connectedHost.front() != '[';
  return (bareV6 ? "[" + connectedHost + "]" : connectedHost) + ":" + std::string(port);
}

base::Status RegisterCertificates(const config::Config& config, base::Logger& log, const base::OneShot* stop,
                                  RejectionNote* rejection) {
  const std::string certDir = config.Connection.CertDir();
  const std::string host = EstHost(config);

  ManagerOptions options;
  options.stop = stop;
  Manager manager = New(host, certDir, options);
  const StoreDecision decision = DecideStore(manager, rejection);
  for (const auto& note : decision.notes) log.Print(note);
  if (!decision.enrol) {
    log.Print("📜 Certificates already exist, skipping registration");
    return base::Ok();
  }

  log.Print("🔐 No certificates found, registering with Vexlo CA...");
  const std::string ip = config::GenerateWAPIP(config.AP.MACAddress);
  if (auto st = manager.Register(config.AP.SerialNumber, config.AP.MACAddress, config.AP.Model, ip); !st) {
    // The old certificate is still rejected: the next run tries again.
    if (decision.rejected && rejection != nullptr) rejection->Note(*decision.rejected);
    return base::Error::Wrap("certificate registration failed", st.error());
  }
  log.Print("✅ Certificate registration successful!");
  log.Printf("   Cert: %s", config.Connection.CertFile.c_str());
  log.Printf("   Key:  %s", config.Connection.KeyFile.c_str());
  log.Printf("   CA:   %s", config.Connection.CAFile.c_str());
  return base::Ok();
}

}  // namespace strandel::certmgr
