#pragma once

// Client certificate enrolment over EST (RFC 7030 "cacerts" and
// "simpleenroll") and the three-file certificate store: key.pem (PKCS#8,
// mode 0600), cert.pem and ca.pem (mode 0644).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "net/https.h"

namespace strandel::config {
struct Config;
}

namespace strandel::certmgr {

inline constexpr char kCertFileName[] = "cert.pem";
inline constexpr char kKeyFileName[] = "key.pem";
inline constexpr char kCAFileName[] = "ca.pem";

struct ManagerOptions {
  // Ends retry waits and requests early (with a kStopped error); none by
  // default.
  const base::OneShot* stop = nullptr;
  // Receives the 502 retry lines, which go straight to standard output by
  // default (not through a logger).
  std::function<void(std::string_view)> out;
};

class Manager {
 public:
  // Existence of cert.pem, key.pem and ca.pem in the certificate
  // directory; their content is not examined.
  bool CertificatesExist() const;

  // The whole enrolment: new key, key.pem, ca.pem from "cacerts", then
  // cert.pem from "simpleenroll" over a connection verified against ca.pem.
  // Empty mac, model or ip leave their request header out.
  [[nodiscard]] base::Status Register(const std::string& serial, const std::string& mac, const std::string& model,
                                      const std::string& ip);

  const std::string& Host() const { return host_; }
  const std::string& CertDir() const { return certDir_; }

 private:
  friend Manager New(std::string host, std::string certDir, ManagerOptions options);
  Manager(std::string host, std::string certDir, ManagerOptions options,
          base::Result<net::HttpsClient> httpClient);

  [[nodiscard]] base::Status retrieveCACert();
  [[nodiscard]] base::Status processCACertResponse(const net::HttpResponse& response);
  [[nodiscard]] base::Result<net::HttpsClient> newVerifiedClient() const;
  [[nodiscard]] base::Status enrollCertificate(const std::string& csrDer, const net::HttpsClient& client,
                                               const std::string& serial, const std::string& mac,
                                               const std::string& model, const std::string& ip);
  [[nodiscard]] base::Status sleepBeforeRetry(std::chrono::seconds delay) const;
  void print(const std::string& line) const;
  std::string path(const char* name) const;

  std::string host_;
  std::string certDir_;
  // The bootstrap client (no verification); holds the reason instead when
  // TLS could not be set up at all.
  base::Result<net::HttpsClient> httpClient_;
  ManagerOptions options_;
};

// The host may carry ":port"; every URL is "https://" + host + path.
Manager New(std::string host, std::string certDir, ManagerOptions options = {});

// The management address the device reports: "10.0.21.N", N the first
// byte of the SHA-256 digest of the MAC address text as configured.
std::string GenerateWAPIP(const std::string& macAddress);

// The per-run step of the controller client: enrols unless the store named
// by the configuration's cert_file directory is complete. Lines go to `log`
// (the client logger).
[[nodiscard]] base::Status RegisterCertificates(const config::Config& config, base::Logger& log,
                                                const base::OneShot* stop = nullptr);

// Lower-level pieces, public for tests and fuzzing.

// A new ECDSA P-256 key and its certificate request for `serial`.
struct KeyAndCSR {
  std::string keyPem;  // PKCS#8 "PRIVATE KEY"
  std::string csrDer;
};
[[nodiscard]] base::Result<KeyAndCSR> generateKeyAndCSR(const std::string& serial);

// The certificates of a certs-only PKCS#7 (base64 with line breaks, or raw
// DER) as concatenated "CERTIFICATE" PEM blocks, in order; empty when it
// holds none.
[[nodiscard]] base::Result<std::string> extractCertsFromPKCS7(std::string_view body);

}  // namespace strandel::certmgr
