#include "certmgr/certmgr.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/device.h"
#include "base/format.h"
#include "base/testing_time.h"

namespace strandel::certmgr {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr int kMaxRetries = 5;
constexpr auto kFirstRetryDelay = std::chrono::seconds(2);

// 2 s before the first retry, doubling: 2, 4, 8, 16, 32 s.
std::chrono::seconds RetryDelay(int retry) { return kFirstRetryDelay * (1 << (retry - 1)); }

net::HttpsClientOptions ClientOptions() {
  net::HttpsClientOptions o;
  o.timeout = kRequestTimeout;
  return o;
}

base::Result<net::HttpsClient> BootstrapClient() {
  net::TlsOptions tls;
  // There is no trust anchor before the CA certificates are fetched.
  tls.verifyPeer = false;
  tls.systemRoots = false;
  auto ctx = net::BuildTlsContext(tls);
  if (!ctx) return ctx.error();
  return net::HttpsClient(std::move(*ctx), ClientOptions());
}

}  // namespace

Manager::Manager(std::string host, std::string certDir, ManagerOptions options,
                 base::Result<net::HttpsClient> httpClient)
    : host_(std::move(host)),
      certDir_(std::move(certDir)),
      httpClient_(std::move(httpClient)),
      options_(std::move(options)),
      store_(certDir_, options_.store) {}

Manager New(std::string host, std::string certDir, ManagerOptions options) {
  return Manager(std::move(host), std::move(certDir), std::move(options), BootstrapClient());
}

std::string Manager::Path(const char* name) const {
  return (std::filesystem::path(certDir_) / name).string();
}

bool Manager::CertificatesExist() const {
  struct stat st {};
  for (const char* name : {kCertFileName, kKeyFileName, kCAFileName}) {
    if (::stat(Path(name).c_str(), &st) != 0) return false;
  }
  return true;
}

void Manager::Print(const std::string& line) const {
  if (options_.out) {
    options_.out(line);
    return;
  }
  // One write per line, so the line is never split by other output.
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

base::Status Manager::SleepBeforeRetry(std::chrono::seconds delay) const {
  const auto wait = base::ScaledDelay(delay);
  if (options_.stop == nullptr) {
    std::this_thread::sleep_for(wait);
    return base::Ok();
  }
  if (options_.stop->WaitFor(wait))
    return base::Error("stopped while waiting to retry", base::ErrorKind::kStopped);
  return base::Ok();
}

StoreCheck Manager::CheckStore(std::string* recovered) {
  if (auto st = store_.Recover(recovered); !st && recovered != nullptr) *recovered = st.error().Message();
  return store_.Check();
}

base::Status Manager::Register(const std::string& serial, const std::string& mac, const std::string& model,
                               const std::string& ip) {
  auto st = RegisterStaged(serial, mac, model, ip);
  // Whatever failed, the staged files go and the old set stays.
  if (!st) store_.Abandon();
  return st;
}

namespace {

// A fresh key, written into a new staging folder and wiped from memory
// here; the request for it is what the caller sends.
base::Result<std::string> StageFreshKey(Store& store, const std::string& serial) {
  auto keyAndCsr = generateKeyAndCSR(serial);
  if (!keyAndCsr) return base::Error::Wrap("generate key and CSR", keyAndCsr.error());
  auto staging = store.BeginStaging();
  if (staging) staging = store.Stage(kKeyFileName, keyAndCsr->keyPem, 0600);
  OPENSSL_cleanse(keyAndCsr->keyPem.data(), keyAndCsr->keyPem.size());
  if (!staging) return base::Error::Wrap("save private key", staging.error());
  return std::move(keyAndCsr->csrDer);
}

}  // namespace

base::Status Manager::RegisterStaged(const std::string& serial, const std::string& mac,
                                     const std::string& model, const std::string& ip) {
  auto csrDer = StageFreshKey(store_, serial);
  if (!csrDer) return csrDer.error();
  auto caPem = FetchCACerts(httpClient_);
  if (caPem) {
    if (auto st = store_.Stage(kCAFileName, *caPem, 0644); !st) {
      caPem = base::Error::Wrap("save CA certificate", st.error());
    }
  }
  if (!caPem) return base::Error::Wrap("retrieve CA certificate", caPem.error());
  auto verified = newVerifiedClient(*caPem);
  if (!verified) return base::Error::Wrap("build verified HTTP client", verified.error());
  if (auto st = enrollCertificate(*csrDer, *verified, serial, mac, model, ip); !st) {
    return base::Error::Wrap("enroll certificate", st.error());
  }
  if (auto st = store_.Commit(); !st) return base::Error::Wrap("install certificates", st.error());
  return base::Ok();
}

base::Result<Renewal> Manager::Reenroll(const std::string& serial, const std::string& mac,
                                        const std::string& model, const std::string& ip) {
  auto out = ReenrollStaged(serial, mac, model, ip);
  if (!out) store_.Abandon();
  return out;
}

base::Result<Renewal> Manager::ReenrollStaged(const std::string& serial, const std::string& mac,
                                              const std::string& model, const std::string& ip) {
  const StoreCheck current = CheckStore();
  if (current.state != StoreState::kComplete) {
    return base::Error("no complete certificate store to renew" +
                       (current.reason.empty() ? std::string() : " (" + current.reason + ")"));
  }
  auto caPem = base::ReadWholeFile(Path(kCAFileName));
  if (!caPem) return base::Error::Wrap("read CA file", caPem.error());
  // The client certificate is the one in use; read before staging starts.
  auto verified = newVerifiedClient(*caPem, /*clientCertificate=*/true);
  if (!verified) return base::Error::Wrap("build verified HTTP client", verified.error());
  Renewal renewal;
  const std::string newCaPem = RenewedTrustAnchors(*caPem, renewal);
  auto csrDer = StageFreshKey(store_, serial);
  if (!csrDer) return csrDer.error();
  if (auto st = store_.Stage(kCAFileName, newCaPem, 0644); !st) {
    return base::Error::Wrap("save CA certificate", st.error());
  }
  if (auto st = enrollCertificate(*csrDer, *verified, serial, mac, model, ip, "simplereenroll"); !st) {
    return base::Error::Wrap("reenroll certificate", st.error());
  }
  if (auto st = store_.Commit(); !st) return base::Error::Wrap("install certificates", st.error());
  const StoreCheck now = store_.Check();
  if (now.state != StoreState::kComplete)
    return base::Error("certificate store after renewal: " + now.reason);
  renewal.cert = now.cert;
  return renewal;
}

std::string Manager::RenewedTrustAnchors(const std::string& currentPem, Renewal& renewal) const {
  const auto current = TrustAnchorsDer(currentPem);
  renewal.caCount = current ? current->size() : 0;
  // Only ca.pem may vouch for its successor: the system's roots would let
  // any publicly certified server for this name hand the device new
  // anchors.
  auto client = newVerifiedClient(currentPem, /*clientCertificate=*/false, /*systemRoots=*/false);
  if (!client) {
    renewal.caKept = "cannot verify the controller with it: " + client.error().Message();
    return currentPem;
  }
  auto answer = FetchCACerts(*client);
  if (!answer) {
    renewal.caKept = "cacerts: " + answer.error().Message();
    return currentPem;
  }
  auto fresh = TrustAnchorsDer(*answer);
  if (!fresh) {
    renewal.caKept = "the cacerts answer is not usable: " + fresh.error().Message();
    return currentPem;
  }
  renewal.caChanged = !current || *current != *fresh;
  renewal.caCount = fresh->size();
  return std::move(*answer);
}

base::Result<std::string> Manager::FetchCACerts(const base::Result<net::HttpsClient>& client) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = "https://" + host_ + "/.well-known/est/cacerts";
  for (int retry = 0;; ++retry) {
    if (!client) return base::Error::Wrap("send request", client.error());
    auto resp = client->Do(req, options_.stop);
    if (!resp) return base::Error::Wrap("send request", resp.error());
    if (resp->status == 200) {
      auto pem = extractCertsFromPKCS7(resp->body);
      if (!pem) return base::Error::Wrap("extract certs from PKCS#7", pem.error());
      return pem;
    }
    if (resp->status == 502) {
      if (retry >= kMaxRetries) {
        return base::Error(base::Sprintf("CA cert retrieval failed after %d retries", kMaxRetries),
                           base::ErrorKind::kHttpStatus, 502);
      }
      const auto delay = RetryDelay(retry + 1);
      Print(base::Sprintf(
          "⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in %s (attempt %d/%d)\n",
          base::FormatDuration(delay).c_str(), retry + 1, kMaxRetries));
      if (auto st = SleepBeforeRetry(delay); !st) return st.error();
      continue;
    }
    return base::Error(base::Sprintf("CA cert retrieval failed: HTTP %d: ", resp->status) + resp->body,
                       base::ErrorKind::kHttpStatus, resp->status);
  }
}

base::Result<net::HttpsClient> Manager::newVerifiedClient(const std::string& caPem, bool clientCertificate,
                                                          bool systemRoots) const {
  net::TlsOptions tls;
  tls.verifyPeer = true;
  tls.systemRoots = systemRoots;  // an unloadable system store leaves just the CA certificates
  tls.caPem = caPem;
  if (clientCertificate) {
    tls.certFile = Path(kCertFileName);
    tls.keyFile = Path(kKeyFileName);
  }
  net::TlsReport report;
  auto ctx = net::BuildTlsContext(tls, &report);
  if (!ctx) return ctx.error();
  if (clientCertificate && !report.clientCertLoaded) {
    return report.clientCertError ? *report.clientCertError : base::Error("client certificate not loaded");
  }
  return net::HttpsClient(std::move(*ctx), ClientOptions());
}

base::Status Manager::enrollCertificate(const std::string& csrDer, const net::HttpsClient& client,
                                        const std::string& serial, const std::string& mac,
                                        const std::string& model, const std::string& ip,
                                        const char* operation) {
  net::HttpRequest req;
  req.method = "POST";
  // The query names the switch profile for every device type; the
  // controller expects exactly this.
  req.url = "https://" + host_ + "/.well-known/est/" + operation + "?device_type=openwifi_wss_switch";
  req.body = csrDer;
  req.headers.push_back({"Content-Type", "application/pkcs10"});
  const std::pair<const char*, const std::string*> optional[] = {
      {"X-WAP-Serial", &serial}, {"X-WAP-MAC", &mac}, {"X-WAP-Model", &model}, {"X-WAP-IP", &ip}};
  for (const auto& [name, value] : optional) {
    if (!value->empty()) req.headers.push_back({name, *value});
  }

  for (int retry = 0;; ++retry) {
    auto resp = client.Do(req, options_.stop);
    if (!resp) return base::Error::Wrap("send request", resp.error());
    switch (resp->status) {
      case 200: {
        auto pem = extractCertsFromPKCS7(resp->body);
        if (!pem) return base::Error::Wrap("extract certificate from PKCS#7", pem.error());
        if (auto st = store_.Stage(kCertFileName, *pem, 0644); !st) {
          return base::Error::Wrap("save client certificate", st.error());
        }
        return base::Ok();
      }
      case 202:
        return base::Error("CSR pending manual approval (retry after: " + resp->Header("Retry-After") + ")",
                           base::ErrorKind::kHttpStatus, 202);
      case 502: {
        if (retry >= kMaxRetries) {
          return base::Error(
              base::Sprintf("enrollment failed after %d retries: Rails appears to be down or reloading",
                            kMaxRetries),
              base::ErrorKind::kHttpStatus, 502);
        }
        const auto delay = RetryDelay(retry + 1);
        Print(base::Sprintf(
            "⏳ Rails is reloading (502 Bad Gateway), retrying certificate enrollment in %s (attempt %d/%d)\n",
            base::FormatDuration(delay).c_str(), retry + 1, kMaxRetries));
        if (auto st = SleepBeforeRetry(delay); !st) return st;
        continue;
      }
      default:
        return base::Error(base::Sprintf("enrollment failed: HTTP %d: ", resp->status) + resp->body,
                           base::ErrorKind::kHttpStatus, resp->status);
    }
  }
}

}  // namespace strandel::certmgr
