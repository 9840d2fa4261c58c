#pragma once

// Client certificate enrolment over EST (RFC 7030 "cacerts",
// "simpleenroll" and "simplereenroll") and the three-file certificate store:
// key.pem (PKCS#8, mode 0600), cert.pem and ca.pem (mode 0644), which
// changes as one set (certmgr/store.h).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "certmgr/store.h"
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
  // Hooks of the store (tests).
  StoreOptions store;
};

// What a renewal did.
struct Renewal {
  CertInfo cert;  // the new certificate
  // ca.pem now holds the controller's answer, and it names other
  // certificates than before.
  bool caChanged = false;
  size_t caCount = 0;  // certificates in ca.pem now
  // Why the old ca.pem was kept; empty when the controller's answer was
  // taken.
  std::string caKept;
};

class Manager {
 public:
  // Existence of cert.pem, key.pem and ca.pem in the certificate
  // directory; their content is not examined.
  bool CertificatesExist() const;

  // The store's files checked: empty, partial (with the reason) or
  // complete (with the certificate's details). An interrupted swap is
  // finished first; `recovered` receives a line for the log when there was
  // one.
  StoreCheck CheckStore(std::string* recovered = nullptr);

  // The whole enrolment: new key, CA certificates from "cacerts", then the
  // certificate from "simpleenroll" over a connection verified against
  // them. The new set is staged beside the store and swapped in only once
  // the certificate is written and verified; until then, and after any
  // failure, the old set stays as it was. Empty mac, model or ip leave
  // their request header out.
  [[nodiscard]] base::Status Register(const std::string& serial, const std::string& mac,
                                      const std::string& model, const std::string& ip);

  // Renewal of a complete store: a new key and "simplereenroll" with the
  // current certificate as the TLS client certificate, verified against
  // ca.pem. The controller's CA certificates are fetched too ("cacerts",
  // over a connection that ca.pem alone verified, so the answer is
  // authentic) and become ca.pem, so a controller can roll its CA over;
  // an answer that fails, is empty or does not parse keeps the old ca.pem.
  // The new set is swapped in as by Register.
  [[nodiscard]] base::Result<Renewal> Reenroll(const std::string& serial, const std::string& mac,
                                               const std::string& model, const std::string& ip);

  const std::string& Host() const { return host_; }
  const std::string& CertDir() const { return certDir_; }

 private:
  friend Manager New(std::string host, std::string certDir, ManagerOptions options);
  Manager(std::string host, std::string certDir, ManagerOptions options,
          base::Result<net::HttpsClient> httpClient);

  [[nodiscard]] base::Status RegisterStaged(const std::string& serial, const std::string& mac,
                                            const std::string& model, const std::string& ip);
  [[nodiscard]] base::Result<Renewal> ReenrollStaged(const std::string& serial, const std::string& mac,
                                                     const std::string& model, const std::string& ip);
  // The CA certificates "cacerts" answers with, as PEM (empty when it holds
  // none), 502s retried.
  [[nodiscard]] base::Result<std::string> FetchCACerts(const base::Result<net::HttpsClient>& client) const;
  // The renewal's new ca.pem: the controller's answer over a connection
  // verified by the current CA certificates alone, or `currentPem` with
  // the reason in renewal.caKept.
  std::string RenewedTrustAnchors(const std::string& currentPem, Renewal& renewal) const;
  // Verified against the CA certificates in caPem (and the system's roots
  // when asked); with the store's certificate as client certificate when
  // asked.
  [[nodiscard]] base::Result<net::HttpsClient> newVerifiedClient(const std::string& caPem,
                                                                 bool clientCertificate = false,
                                                                 bool systemRoots = true) const;
  [[nodiscard]] base::Status enrollCertificate(const std::string& csrDer, const net::HttpsClient& client,
                                               const std::string& serial, const std::string& mac,
                                               const std::string& model, const std::string& ip,
                                               const char* operation = "simpleenroll");
  [[nodiscard]] base::Status SleepBeforeRetry(std::chrono::seconds delay) const;
  void Print(const std::string& line) const;
  std::string Path(const char* name) const;

  std::string host_;
  std::string certDir_;
  // The bootstrap client (no verification); holds the reason instead when
  // TLS could not be set up at all.
  base::Result<net::HttpsClient> httpClient_;
  ManagerOptions options_;
  Store store_;
};

// The host may carry ":port"; every URL is "https://" + host + path.
Manager New(std::string host, std::string certDir, ManagerOptions options = {});

// What a store needs before it is used: an enrolment or not, with the
// lines that explain it (a partial store and its reason, an expired
// certificate, a clock that is not set, a certificate the controller
// rejected). A store whose certificate merely looks not yet valid is kept.
struct StoreDecision {
  bool enrol = false;
  std::vector<std::string> notes;
  StoreCheck check;
  // The controller's rejection that led to this enrolment, if any.
  std::optional<std::string> rejected;
};
// With a note, the device's rejection noted by an earlier run is taken
// (cleared) and leads to an enrolment; none (start-up): not looked at.
StoreDecision DecideStore(Manager& manager, RejectionNote* rejection);

// Where EST requests of a device go. Before a session (connectedHost
// empty): the configured host, else the first candidate host. During one:
// the host the session reached, which may be a failover host because the
// first is down; it gets the port the configured host carries, if any
// (EST's port, which the candidate hosts never name).
std::string EstHost(const config::Config& config, const std::string& connectedHost = {});

// The per-run step of the controller client: enrols unless the store named
// by the configuration's cert_file directory is complete, or when the
// device's `rejection` note says the controller refused its certificate
// (a failed enrolment notes it again). Lines go to `log` (the client
// logger).
[[nodiscard]] base::Status RegisterCertificates(const config::Config& config, base::Logger& log,
                                                const base::OneShot* stop = nullptr,
                                                RejectionNote* rejection = nullptr);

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
