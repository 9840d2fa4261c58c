#include "devctl/est.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

#include "base/device.h"
#include "base/encoding.h"
#include "base/log.h"

namespace strandel::devctl {
namespace {

namespace http = boost::beast::http;

// The recorded request is there for a person or a test to look at, not
// state to survive a power cut: no fsync, which would stall the io thread
// (and every session on it) for each of a thousand enrolments.
base::Status WriteInspectionFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error("create " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error("write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error("rename " + tmp + ": " + std::strerror(e));
  }
  return base::Ok();
}

bool LooksLikeBase64(std::string_view body) {
  if (body.empty()) return false;
  for (char c : body) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '\r' || c == '\n';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<unsigned>> ParseFaultList(std::string_view text) {
  std::vector<unsigned> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    unsigned repeat = 1;
    if (const size_t star = item.find('*'); star != std::string_view::npos) {
      const std::string n(item.substr(star + 1));
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 4) {
        return base::Error("bad repeat count in fault " + std::string(item));
      }
      repeat = static_cast<unsigned>(std::stoul(n));
      item = item.substr(0, star);
    }
    const std::string code(item);
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos || code[0] < '1') {
      return base::Error("bad status in fault list: " + code);
    }
    out.insert(out.end(), repeat, static_cast<unsigned>(std::stoul(code)));
  }
  return out;
}

EstService::EstService(const CertAuthority& ca, EstOptions options) : ca_(ca), options_(std::move(options)) {}

void EstService::Register(HttpsServer& server) {
  server.Route("/.well-known/est/cacerts", [this](const Request& req) { return CACerts(req); });
  server.Route("/.well-known/est/simpleenroll", [this](const Request& req) { return SimpleEnroll(req); });
  server.RouteWithPeer(
      "/.well-known/est/simplereenroll",
      [this](const Request& req, const std::string& peer) { return SimpleReenroll(req, peer); });
}

unsigned EstService::NextFault(std::vector<unsigned>& faults, size_t& used) {
  std::lock_guard lock(mu_);
  if (used >= faults.size()) return 0;
  return faults[used++];
}

Response EstService::FaultResponse(const Request& req, unsigned status) const {
  if (status == 502) return MakeResponse(req, 502, "Bad Gateway\n", "text/html");
  Response res = MakeResponse(req, status, status == 202 ? "" : options_.faultBody);
  if (status == 202 && !options_.retryAfter.empty()) res.set(http::field::retry_after, options_.retryAfter);
  return res;
}

Response EstService::Pkcs7Response(const Request& req, const std::vector<std::string>& certsDer,
                                   bool der) const {
  auto p7 = CertsOnlyPKCS7(certsDer);
  if (!p7) return MakeResponse(req, 500, p7.error().Message());
  Response res =
      MakeResponse(req, 200, der ? *p7 : Base64Lines(*p7), "application/pkcs7-mime; smime-type=certs-only");
  if (!der) res.set("Content-Transfer-Encoding", "base64");
  return res;
}

Response EstService::CACerts(const Request& req) {
  if (req.method() != http::verb::get) return MakeResponse(req, 405, "method not allowed\n");
  if (const unsigned fault = NextFault(options_.cacertsFaults, cacertsUsed_); fault != 0) {
    base::Log().Printf("EST cacerts: answering %u (scripted)", fault);
    return FaultResponse(req, fault);
  }
  if (options_.cacertsOverride) {
    base::Log().Printf("EST cacerts: sent %zu CA certificate(s)", options_.cacertsOverride->size());
    return Pkcs7Response(req, *options_.cacertsOverride, options_.cacertsDer);
  }
  base::Log().Print("EST cacerts: sent the CA certificate");
  return Pkcs7Response(req, {ca_.CertDer()}, options_.cacertsDer);
}

void EstService::Record(const Request& req) const {
  if (options_.recordDir.empty()) return;
  std::string head = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
  for (const auto& f : req) head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  auto a = WriteInspectionFile(options_.recordDir + "/last-csr.der", req.body());
  auto b = WriteInspectionFile(options_.recordDir + "/last-enroll.txt", head);
  if (!a || !b)
    base::Log().Printf("EST simpleenroll: could not record the request: %s",
                       (!a ? a.error() : b.error()).Message().c_str());
}

Response EstService::Counted(Response res) const {
  if (options_.stats != nullptr) {
    ++(res.result() == http::status::ok ? options_.stats->enrolled : options_.stats->enrolErrors);
  }
  return res;
}

Response EstService::SimpleEnroll(const Request& req) {
  if (req.method() != http::verb::post) return Counted(MakeResponse(req, 405, "method not allowed\n"));
  Record(req);
  if (const unsigned fault = NextFault(options_.enrollFaults, enrollUsed_); fault != 0) {
    base::Log().Printf("EST simpleenroll: answering %u (scripted)", fault);
    return Counted(FaultResponse(req, fault));
  }
  // RFC 7030 asks for base64; devices of this fleet send DER. Take both.
  std::string csr = req.body();
  if (LooksLikeBase64(csr)) {
    if (auto decoded = base::Base64Decode(csr)) csr = std::move(*decoded);
  }
  auto cert = ca_.SignRequest(csr, options_.certLifetime);
  if (!cert) {
    base::Log().Printf("EST simpleenroll: rejected: %s", cert.error().Message().c_str());
    return Counted(MakeResponse(req, 400, "bad certificate request: " + cert.error().Message() + "\n"));
  }
  std::vector<std::string> certs{*cert};
  if (options_.enrollChain) certs.push_back(ca_.CertDer());
  if (!options_.quiet) {
    const auto summary = SummarizeCertificate(*cert);
    base::Log().Printf(
        "EST simpleenroll: issued a client certificate (serial header %s), serial %s, valid until %s",
        std::string(req["X-WAP-Serial"]).c_str(), summary ? summary->serial.c_str() : "?",
        summary ? summary->notAfter.c_str() : "?");
  }
  return Counted(Pkcs7Response(req, certs, false));
}

Response EstService::SimpleReenroll(const Request& req, const std::string& peerCertDer) {
  if (req.method() != http::verb::post) return Counted(MakeResponse(req, 405, "method not allowed\n"));
  Record(req);
  if (const unsigned fault = NextFault(options_.enrollFaults, enrollUsed_); fault != 0) {
    base::Log().Printf("EST simplereenroll: answering %u (scripted)", fault);
    return Counted(FaultResponse(req, fault));
  }
  if (peerCertDer.empty()) {
    base::Log().Print("EST simplereenroll: refused: no client certificate");
    return Counted(MakeResponse(req, 401, "simplereenroll needs the current client certificate\n"));
  }
  if (auto st = ca_.CheckIssued(peerCertDer); !st) {
    base::Log().Printf("EST simplereenroll: refused: %s", st.error().Message().c_str());
    return Counted(MakeResponse(req, 403, st.error().Message() + "\n"));
  }
  std::string csr = req.body();
  if (LooksLikeBase64(csr)) {
    if (auto decoded = base::Base64Decode(csr)) csr = std::move(*decoded);
  }
  if (auto st = RequestMatchesCertificate(csr, peerCertDer); !st) {
    base::Log().Printf("EST simplereenroll: refused: %s", st.error().Message().c_str());
    return Counted(MakeResponse(req, 403, st.error().Message() + "\n"));
  }
  auto cert = ca_.SignRequest(csr, options_.certLifetime);
  if (!cert) {
    base::Log().Printf("EST simplereenroll: rejected: %s", cert.error().Message().c_str());
    return Counted(MakeResponse(req, 400, "bad certificate request: " + cert.error().Message() + "\n"));
  }
  const auto before = SummarizeCertificate(peerCertDer);
  const auto after = SummarizeCertificate(*cert);
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++renewals_;
  }
  const std::string line = "renewal " + std::to_string(n) + ": " + (after ? after->subject : "?") +
                           " serial " + (before ? before->serial : "?") + " -> " +
                           (after ? after->serial : "?") + ", valid until " + (after ? after->notAfter : "?");
  if (!options_.quiet) {
    base::Log().Printf("EST simplereenroll: %s", line.c_str());
    if (options_.report) options_.report(line);
  }
  std::vector<std::string> certs{*cert};
  if (options_.enrollChain) certs.push_back(ca_.CertDer());
  return Counted(Pkcs7Response(req, certs, false));
}

}  // namespace strandel::devctl
