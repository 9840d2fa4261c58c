// The controller client's per-run certificate step, kept apart from the
// enrolment itself because it alone reads the shared configuration.

#include <filesystem>

#include "certmgr/certmgr.h"
#include "config/config.h"

namespace strandel::certmgr {

base::Status RegisterCertificates(const config::Config& config, base::Logger& log, const base::OneShot* stop) {
  const std::string certDir = std::filesystem::path(config.Connection.CertFile).parent_path().string();
  std::string host = config.Connection.Host;
  if (host.empty()) {
    const auto candidates = config.CandidateHosts();
    if (!candidates.empty()) host = candidates.front();
  }

  ManagerOptions options;
  options.stop = stop;
  Manager manager = New(host, certDir, options);
  if (manager.CertificatesExist()) {
    log.Print("📜 Certificates already exist, skipping registration");
    return base::Ok();
  }

  log.Print("🔐 No certificates found, registering with Vexlo CA...");
  const std::string ip = GenerateWAPIP(config.AP.MACAddress);
  if (auto st = manager.Register(config.AP.SerialNumber, config.AP.MACAddress, config.AP.Model, ip); !st) {
    return base::Error::Wrap("certificate registration failed", st.error());
  }
  log.Print("✅ Certificate registration successful!");
  log.Printf("   Cert: %s", config.Connection.CertFile.c_str());
  log.Printf("   Key:  %s", config.Connection.KeyFile.c_str());
  log.Printf("   CA:   %s", config.Connection.CAFile.c_str());
  return base::Ok();
}

}  // namespace strandel::certmgr
