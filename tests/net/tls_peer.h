#pragma once

// What the net tests need to stand up a TLS peer of their own: a fresh CA,
// the local controller's HTTPS server with a certificate that CA issued, and
// a client context that trusts that CA alone.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devctl/ca.h"
#include "devctl/https_server.h"
#include "net/tls.h"

namespace strandel::testing {

struct TlsPeer {
  std::unique_ptr<devctl::HttpsServer> server;  // not started yet
  std::string caPem;
};

// The CA's state lives in `stateDir`; the server certificate names `names`;
// `o` gives the server's other options.
inline TlsPeer MakeTlsPeer(const std::string& stateDir, const std::vector<std::string>& names,
                           devctl::ServerOptions o = {}) {
  auto ca = devctl::CertAuthority::LoadOrCreate(stateDir);
  if (!ca) throw std::runtime_error(ca.error().Message());
  auto pair = ca->IssueServerCert(names);
  if (!pair) throw std::runtime_error(pair.error().Message());
  o.certPem = pair->certPem;
  o.keyPem = pair->keyPem;
  return {std::make_unique<devctl::HttpsServer>(o), ca->CertPem()};
}

// A client context that trusts `caPem` and nothing else.
inline net::TlsContext TrustingOnly(const std::string& caPem) {
  net::TlsOptions o;
  o.systemRoots = false;
  o.caPem = caPem;
  auto tls = net::BuildTlsContext(o);
  if (!tls) throw std::runtime_error(tls.error().Message());
  return *tls;
}

}  // namespace strandel::testing
