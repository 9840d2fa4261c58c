#pragma once

// The EST side of the local controller: "cacerts" (the CA as certs-only
// PKCS#7) and "simpleenroll" (a client certificate for the request,
// signed by the CA), with scripted fault answers so tests can drive every
// branch of a client's enrolment.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devctl/ca.h"
#include "devctl/https_server.h"
#include "devctl/stats.h"

namespace strandel::devctl {

struct EstOptions {
  // Statuses answered to the first requests, in order, before normal
  // answers resume: e.g. {502, 502} then 200.
  std::vector<unsigned> cacertsFaults;
  std::vector<unsigned> enrollFaults;
  std::string retryAfter;                      // Retry-After header of 202 answers; none when empty
  std::string faultBody = "denied by devctl";  // body of fault answers other than 502 and 202
  bool cacertsDer = false;                     // raw DER instead of base64 with line breaks
  // The certificates (DER, in order) "cacerts" answers with instead of the
  // CA's own: during a CA rollover the old CA and the new one together. An
  // empty list answers with none.
  std::optional<std::vector<std::string>> cacertsOverride;
  bool enrollChain = false;  // the CA certificate follows the client certificate
  // When set, every enrolment request is kept there for inspection:
  // last-csr.der (the request body as received) and last-enroll.txt (the
  // request line, then one "Name: value" line per header).
  std::string recordDir;
  // Lifetime of issued client certificates in seconds (0: a year).
  long certLifetime = 0;
  // Receives one line per renewal (devctl's standard output); none: only
  // the log.
  std::function<void(const std::string&)> report;
  // No log line per issued certificate (a fleet enrols by the thousand);
  // refusals and faults are still logged.
  bool quiet = false;
  // Counts certificates issued and requests answered without one; updated
  // on the server's io thread, where the handlers run. None: not counted.
  Stats* stats = nullptr;
};

// "502*2,202,403" -> {502, 502, 202, 403}. Empty text: no faults.
base::Result<std::vector<unsigned>> ParseFaultList(std::string_view text);

class EstService {
 public:
  EstService(const CertAuthority& ca, EstOptions options);
  void Register(HttpsServer& server);

  Response CACerts(const Request& req);
  Response SimpleEnroll(const Request& req);
  // RFC 7030 section 4.2.2: the client authenticates with the certificate
  // it renews (one of ours), and asks for the same subject.
  Response SimpleReenroll(const Request& req, const std::string& peerCertDer);

 private:
  // The next scripted status for an endpoint, or 0 for a normal answer.
  unsigned NextFault(std::vector<unsigned>& faults, size_t& used);
  Response FaultResponse(const Request& req, unsigned status) const;
  Response Pkcs7Response(const Request& req, const std::vector<std::string>& certsDer, bool der) const;
  void Record(const Request& req) const;
  // Counts an enrolment answer: issued when it carries a certificate.
  Response Counted(Response res) const;

  const CertAuthority& ca_;
  EstOptions options_;
  std::mutex mu_;
  size_t cacertsUsed_ = 0;
  size_t enrollUsed_ = 0;
  size_t renewals_ = 0;
};

}  // namespace strandel::devctl
