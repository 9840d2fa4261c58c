#pragma once

// The local controller's certificate authority: an ECDSA P-256 CA kept in
// the state directory (made at first start), the server certificate for
// the HTTPS listener, client certificates for enrolment requests, and the
// certs-only PKCS#7 container EST answers with.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace strandel::devctl {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

class CertAuthority {
 public:
  // Loads ca.pem and ca-key.pem from stateDir, creating the directory and
  // a new CA when they are missing.
  static base::Result<CertAuthority> LoadOrCreate(const std::string& stateDir);
  // An intermediate CA under this one (basic constraints with path length
  // 0), loaded from intermediate.pem and intermediate-key.pem in stateDir or
  // made there when they are missing. It issues as this CA does; a server
  // whose certificate it issued sends it after its own.
  base::Result<CertAuthority> LoadOrCreateIntermediate(const std::string& stateDir) const;

  const std::string& CertPem() const { return certPem_; }
  std::string CertDer() const;

  // A server certificate for the given DNS names and IP addresses, valid
  // for a year, signed by the CA. Made fresh at every start.
  base::Result<KeyPair> IssueServerCert(const std::vector<std::string>& names) const;

  // A client certificate (DER) for a PKCS#10 request: the request's
  // subject and subject alternative names, TLS client use only, valid for
  // `validFor` seconds (a year when 0). The request's signature must verify.
  base::Result<std::string> SignRequest(std::string_view csrDer, long validFor = 0) const;

  // Succeeds when certDer is a certificate this CA signed.
  base::Status CheckIssued(std::string_view certDer) const;

  ~CertAuthority();
  CertAuthority(CertAuthority&&) noexcept;
  CertAuthority& operator=(CertAuthority&&) noexcept;

 private:
  struct Native;
  explicit CertAuthority(std::unique_ptr<Native> native, std::string certPem);
  // A self-signed CA when issuer is null, else one issued by it.
  static base::Result<CertAuthority> LoadOrCreateAt(const std::string& certPath, const std::string& keyPath,
                                                    const char* commonName, const Native* issuer);
  std::unique_ptr<Native> native_;
  std::string certPem_;
};

// Details of a DER certificate for log lines: serial in upper-case hex,
// subject in one line, not-after as text.
struct CertSummary {
  std::string serial;
  std::string subject;
  std::string notAfter;
};
base::Result<CertSummary> SummarizeCertificate(std::string_view certDer);

// Succeeds when the request's subject equals the certificate's.
base::Status RequestMatchesCertificate(std::string_view csrDer, std::string_view certDer);

// A duration such as "90s", "2m", "1h", "30d" or plain seconds; 0 on a bad text.
long ParseLifetime(std::string_view text);

// A degenerate SignedData (no signers, no content) holding the given DER
// certificates in order: the "certs-only" answer of RFC 7030.
base::Result<std::string> CertsOnlyPKCS7(const std::vector<std::string>& certsDer);

// Standard base64 in lines of 64 characters, each ending in CR LF.
std::string Base64Lines(std::string_view data);

}  // namespace strandel::devctl
