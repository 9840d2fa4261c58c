#pragma once

// TLS client settings, built in one place for every outgoing connection
// (enrolment, admission check, controller WebSocket). This header stays
// free of Asio and OpenSSL; net/tls_native.h gives the native objects to
// code that drives a stream.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace strandel::net {

struct TlsOptions {
  // false: neither the peer's chain nor its name is checked. Only for the
  // enrolment bootstrap, which has no trust anchor yet.
  bool verifyPeer = true;
  // Trust the system's root certificates (OpenSSL's default locations, which
  // honour SSL_CERT_FILE and SSL_CERT_DIR).
  bool systemRoots = true;
  // More trusted certificates: every CERTIFICATE block of a PEM file and of
  // PEM text. Blocks that do not parse are skipped. Each one is a trust
  // anchor, also when it is an intermediate CA whose issuer is not trusted.
  std::string caFile;
  std::string caPem;
  // Client certificate (PEM, leaf first, then any chain) and its private key
  // (PEM). Both empty: no client certificate.
  std::string certFile;
  std::string keyFile;
};

// What the build found that a caller may want to log. None of it makes the
// build fail: the connection then goes ahead with less (no client
// certificate, fewer trusted roots).
struct TlsReport {
  std::optional<base::Error> systemRootsError;
  std::optional<base::Error> caFileError;  // caFile could not be read
  int caCertsAdded = 0;                    // from caFile and caPem together
  bool clientCertLoaded = false;
  std::optional<base::Error> clientCertError;  // set when a certificate was asked for and not loaded
};

// A built client context: minimum TLS 1.2, the trust set and the client
// certificate of its options. Cheap to copy (shared); immutable after the
// build, so one context may serve many connections and threads.
class TlsContext {
 public:
  struct Impl;
  explicit TlsContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  bool VerifyPeer() const;
  // Gives back the memory of the trusted certificates (the system roots are
  // most of an idle agent's heap) once no further handshake will use this
  // context: a later handshake with it would trust nothing. Established
  // connections are unaffected; they verified their peer already.
  void ReleaseTrustStore() const;
  Impl& Internals() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Fails only when OpenSSL cannot create a context at all.
[[nodiscard]] base::Result<TlsContext> BuildTlsContext(const TlsOptions& options,
                                                       TlsReport* report = nullptr);

}  // namespace strandel::net
