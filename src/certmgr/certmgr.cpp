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
#include "base/encoding.h"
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

base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    const size_t next = dir.find('/', pos);
    partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
    pos = next == std::string::npos ? dir.size() + 1 : next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Error("mkdir " + dir + ": not a directory");
  return base::Ok();
}

base::Status SavePrivateKey(const std::string& path, std::string& keyPem) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = MakeDirs(dir); !st) return base::Error::Wrap("create directory", st.error());
  // The temporary file is created 0600, so the key is never readable by
  // others, not even for a moment.
  auto st = base::WriteFileAtomic(path, keyPem, 0600);
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  if (!st) return base::Error::Wrap("write file", st.error());
  return base::Ok();
}

}  // namespace

Manager::Manager(std::string host, std::string certDir, ManagerOptions options,
                 base::Result<net::HttpsClient> httpClient)
    : host_(std::move(host)),
      certDir_(std::move(certDir)),
      httpClient_(std::move(httpClient)),
      options_(std::move(options)) {}

Manager New(std::string host, std::string certDir, ManagerOptions options) {
  return Manager(std::move(host), std::move(certDir), std::move(options), BootstrapClient());
}

std::string Manager::path(const char* name) const { return (std::filesystem::path(certDir_) / name).string(); }

bool Manager::CertificatesExist() const {
  struct stat st {};
  for (const char* name : {kCertFileName, kKeyFileName, kCAFileName}) {
    if (::stat(path(name).c_str(), &st) != 0) return false;
  }
  return true;
}

void Manager::print(const std::string& line) const {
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

base::Status Manager::sleepBeforeRetry(std::chrono::seconds delay) const {
  const auto wait = base::ScaledDelay(delay);
  if (options_.stop == nullptr) {
    std::this_thread::sleep_for(wait);
    return base::Ok();
  }
  if (options_.stop->WaitFor(wait)) return base::Error("stopped while waiting to retry", base::ErrorKind::kStopped);
  return base::Ok();
}

base::Status Manager::Register(const std::string& serial, const std::string& mac, const std::string& model,
                               const std::string& ip) {
  auto keyAndCsr = generateKeyAndCSR(serial);
  if (!keyAndCsr) return base::Error::Wrap("generate key and CSR", keyAndCsr.error());
  auto saved = SavePrivateKey(path(kKeyFileName), keyAndCsr->keyPem);
  if (!saved) return base::Error::Wrap("save private key", saved.error());
  if (auto st = retrieveCACert(); !st) return base::Error::Wrap("retrieve CA certificate", st.error());
  auto verified = newVerifiedClient();
  if (!verified) return base::Error::Wrap("build verified HTTP client", verified.error());
  if (auto st = enrollCertificate(keyAndCsr->csrDer, *verified, serial, mac, model, ip); !st) {
    return base::Error::Wrap("enroll certificate", st.error());
  }
  return base::Ok();
}

base::Status Manager::retrieveCACert() {
  net::HttpRequest req;
  req.method = "GET";
  req.url = "https://" + host_ + "/.well-known/est/cacerts";
  for (int retry = 0;; ++retry) {
    if (!httpClient_) return base::Error::Wrap("send request", httpClient_.error());
    auto resp = httpClient_->Do(req, options_.stop);
    if (!resp) return base::Error::Wrap("send request", resp.error());
    if (resp->status == 200) return processCACertResponse(*resp);
    if (resp->status == 502) {
      if (retry >= kMaxRetries) {
        return base::Error(base::Sprintf("CA cert retrieval failed after %d retries", kMaxRetries),
                           base::ErrorKind::kHttpStatus, 502);
      }
      const auto delay = RetryDelay(retry + 1);
      print(base::Sprintf("⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in %s (attempt %d/%d)\n",
                          base::FormatDuration(delay).c_str(), retry + 1, kMaxRetries));
      if (auto st = sleepBeforeRetry(delay); !st) return st;
      continue;
    }
    return base::Error(base::Sprintf("CA cert retrieval failed: HTTP %d: ", resp->status) + resp->body,
                       base::ErrorKind::kHttpStatus, resp->status);
  }
}

base::Status Manager::processCACertResponse(const net::HttpResponse& response) {
  auto pem = extractCertsFromPKCS7(response.body);
  if (!pem) return base::Error::Wrap("extract certs from PKCS#7", pem.error());
  if (auto st = base::WriteFileAtomic(path(kCAFileName), *pem, 0644); !st) {
    return base::Error::Wrap("save CA certificate", st.error());
  }
  return base::Ok();
}

base::Result<net::HttpsClient> Manager::newVerifiedClient() const {
  auto caPem = base::ReadWholeFile(path(kCAFileName));
  if (!caPem) return base::Error::Wrap("read CA file", caPem.error());
  net::TlsOptions tls;
  tls.verifyPeer = true;
  tls.systemRoots = true;  // an unloadable system store leaves just ca.pem
  tls.caPem = *caPem;
  auto ctx = net::BuildTlsContext(tls);
  if (!ctx) return ctx.error();
  return net::HttpsClient(std::move(*ctx), ClientOptions());
}

base::Status Manager::enrollCertificate(const std::string& csrDer, const net::HttpsClient& client,
                                        const std::string& serial, const std::string& mac, const std::string& model,
                                        const std::string& ip) {
  net::HttpRequest req;
  req.method = "POST";
  // The query names the switch profile for every device type; the
  // controller expects exactly this.
  req.url = "https://" + host_ + "/.well-known/est/simpleenroll?device_type=openwifi_wss_switch";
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
        if (auto st = base::WriteFileAtomic(path(kCertFileName), *pem, 0644); !st) {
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
              base::Sprintf("enrollment failed after %d retries: Rails appears to be down or reloading", kMaxRetries),
              base::ErrorKind::kHttpStatus, 502);
        }
        const auto delay = RetryDelay(retry + 1);
        print(base::Sprintf(
            "⏳ Rails is reloading (502 Bad Gateway), retrying certificate enrollment in %s (attempt %d/%d)\n",
            base::FormatDuration(delay).c_str(), retry + 1, kMaxRetries));
        if (auto st = sleepBeforeRetry(delay); !st) return st;
        continue;
      }
      default:
        return base::Error(base::Sprintf("enrollment failed: HTTP %d: ", resp->status) + resp->body,
                           base::ErrorKind::kHttpStatus, resp->status);
    }
  }
}

std::string GenerateWAPIP(const std::string& macAddress) {
  const auto digest = base::Sha256(macAddress);
  return "10.0.21." + std::to_string(static_cast<unsigned>(digest[0]));
}

}  // namespace strandel::certmgr
