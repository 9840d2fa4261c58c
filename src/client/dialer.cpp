#include "client/dialer.h"

#include <random>

#include "base/format.h"
#include "base/testing_time.h"
#include "certmgr/store.h"
#include "client/admission.h"
#include "client/session.h"
#include "net/https.h"
#include "net/websocket.h"
#include "safeapply/safeapply.h"

namespace strandel::client {

using base::Error;
using base::Status;

namespace {

constexpr int kAdmissionChecks = 30;
constexpr int kMaxUpgradeRetries = 5;
constexpr auto kAdmissionTimeout = std::chrono::seconds(5);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A message goes out in pieces of this size; the buffer lives as long as
// the connection.
constexpr size_t kBufferBytes = 4096;
constexpr std::string_view kAdmissionPath = "/api/access_points/wss_admission";

// Waits d (scaled for tests) unless stop fires first; true when it fired.
bool SleepOrStopped(const base::OneShot& stop, std::chrono::nanoseconds d) {
  return stop.WaitFor(base::ScaledDelay(d));
}

}  // namespace

std::pair<bool, int64_t> Dialer::fetchAdmission(const base::OneShot& stop, const std::string& host) {
  // Verified against the system's roots only, without a client certificate:
  // the gate sits in front of the controller, not behind its own CA.
  net::TlsOptions tlsOptions;
  auto tls = net::BuildTlsContext(tlsOptions);
  if (!tls) return {true, 0};
  net::HttpsClientOptions httpOptions;
  httpOptions.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAdmissionTimeout);
  // Only this request honours the proxy variables: the gate is a plain web
  // endpoint, while the controller session must reach the node directly.
  httpOptions.proxy = net::ProxySettings::FromEnvironment();
  net::HttpsClient http(*tls, httpOptions);

  net::HttpRequest req;
  req.method = "GET";
  req.url = base::Sprintf("https://%s%s", host.c_str(), std::string(kAdmissionPath).c_str());
  req.headers.push_back({"Accept", "application/json"});
  if (!net::ParseHttpsUrl(req.url)) return {true, 0};  // a request that cannot be built counts as admitted

  auto resp = http.Do(req, &stop);
  if (!resp) {
    device_.logger.Printf("Admission check failing open (%s)", resp.error().Message().c_str());
    return {true, 0};
  }
  const AdmissionAnswer answer = ParseAdmissionAnswer(resp->body);
  return {answer.admitted, answer.retryAfter};
}

void Dialer::awaitAdmission(const base::OneShot& stop) {
  const config::Config& config = *device_.config;
  // Only jitter: a small engine, as each fleet device's thread has its own.
  static thread_local std::minstd_rand rng{std::random_device{}()};
  for (int check = 1; check <= kAdmissionChecks; ++check) {
    auto [admitted, retryAfter] = fetchAdmission(stop, config.Connection.Host);
    if (admitted) return;
    // Jitter up to the server's own hint spreads a fleet's rechecks.
    std::uniform_int_distribution<int64_t> jitter(0, AdmissionJitterBound(retryAfter));
    const auto wait = AdmissionWait(retryAfter, jitter(rng));
    device_.logger.Printf("⏸️  Controller deferred admission; waiting %s before recheck (%d/%d)",
                          base::FormatDuration(wait).c_str(), check, kAdmissionChecks);
    if (SleepOrStopped(stop, wait)) return;
  }
  device_.logger.Print("Admission max waits reached — connecting anyway (fail-open)");
}

base::Result<std::shared_ptr<net::WebSocketConnection>> Dialer::dialWithRetry(const base::OneShot& stop,
                                                                              const std::string& host,
                                                                              const net::TlsContext& tls) {
  const config::Config& config = *device_.config;
  net::WebSocketDialOptions options;
  options.host = host;
  options.port = static_cast<uint16_t>(config.Connection.Port);
  options.path = config.Connection.Path;
  options.handshakeTimeout = kHandshakeTimeout;
  options.offerDeflate = true;
  options.bufferBytes = kBufferBytes;

  options.tls = tls;
  options.pool = device_.ioPool;
  // The controller pings every few seconds; such a frame only shows that
  // the path to it is up, which needs no reader woken.
  options.consume = [guard = device_.guard](std::string_view bytes) {
    if (!actioncable::IsPing(bytes)) return false;
    if (guard != nullptr) guard->Reached();
    return true;
  };

  for (int attempt = 0;; ++attempt) {
    auto conn = net::WebSocketConnection::Dial(options, &stop);
    if (conn) return *conn;
    const Error& err = conn.error();
    if (err.Is(base::ErrorKind::kStopped) || stop.Fired()) return StopError();
    const Error* http = err.Find(base::ErrorKind::kHttpStatus);
    if (http == nullptr) return Error::Wrap("dial", err);
    if (http->Code() != 502) return Error::Wrap(base::Sprintf("dial failed with HTTP %d", http->Code()), err);
    if (attempt >= kMaxUpgradeRetries) {
      return Error(base::Sprintf("502 after %d retries (Rails down or reloading)", kMaxUpgradeRetries));
    }
    const auto delay = std::chrono::seconds(2) * (1 << attempt);
    device_.logger.Printf("⏳ Rails is reloading (502), retrying in %s (attempt %d/%d)",
                          base::FormatDuration(delay).c_str(), attempt + 1, kMaxUpgradeRetries);
    if (SleepOrStopped(stop, delay)) return StopError();
  }
}

base::Result<Dialed> Dialer::Dial(const base::OneShot& stop) {
  config::Config& config = *device_.config;
  if (config.Connection.HonorAdmissionGate) awaitAdmission(stop);
  if (stop.Fired()) return StopError();

  net::TlsOptions tlsOptions;
  tlsOptions.caFile = config.Connection.CAFile;
  tlsOptions.certFile = config.Connection.CertFile;
  tlsOptions.keyFile = config.Connection.KeyFile;
  net::TlsReport report;
  auto tls = net::BuildTlsContext(tlsOptions, &report);
  if (!tls) return Error::Wrap("build TLS settings", tls.error());
  if (report.clientCertLoaded) {
    device_.logger.Print("Using client certificate for mTLS");
  } else {
    device_.logger.Print("No client certificate found (will register)");
  }
  if (report.systemRootsError) {
    device_.logger.Printf("Warning: couldn't load system CA pool: %s",
                          report.systemRootsError->Message().c_str());
  }
  if (report.caFileError) {
    device_.logger.Printf("Warning: couldn't load custom CA: %s", report.caFileError->Message().c_str());
  } else if (report.caCertsAdded > 0) {
    device_.logger.Print("Added custom CA certificate");
  }

  const auto hosts = config.CandidateHosts();
  Error lastErr("no controller host to try");
  // Hosts that refused our certificate in the TLS handshake.
  size_t rejected = 0;
  std::string rejection;
  for (const auto& host : hosts) {
    const std::string url = config.Connection.URLForHost(host);
    device_.logger.Printf("Connecting to %s", url.c_str());
    auto st = dialWithRetry(stop, host, *tls);
    if (st) {
      // The session makes no further handshake with these settings.
      tls->ReleaseTrustStore();
      config.ClearRebalanceTargetIfMatches(host);
      return Dialed{std::move(*st), host};
    }
    if (stop.Fired()) return StopError();
    device_.logger.Printf("⚠️  Connect to %s failed: %s", host.c_str(), st.error().Message().c_str());
    lastErr = st.error();
    if (certmgr::IsCertificateRejectionAlert(net::PeerTlsAlert(lastErr))) {
      ++rejected;
      rejection = host + ": " + lastErr.Message();
    }
  }
  if (!hosts.empty() && rejected == hosts.size()) {
    device_.logger.Printf(
        "⚠️  Every controller host refused the client certificate (%s); the next run enrols afresh",
        rejection.c_str());
    device_.certRejection.Note(rejection);
  }
  return Error::Wrap(base::Sprintf("all %d endpoint(s) failed", static_cast<int>(hosts.size())), lastErr);
}

}  // namespace strandel::client
