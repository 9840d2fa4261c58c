#include "net/https.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <thread>

#include "devctl/ca.h"
#include "devctl/https_server.h"
#include "testutil/testutil.h"

namespace strandel::net {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// An HTTPS peer with a fresh CA; the server certificate names `names`.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> names = {"localhost", "127.0.0.1"}) {
    auto ca = devctl::CertAuthority::LoadOrCreate(dir_.Join("state"));
    if (!ca) throw std::runtime_error(ca.error().Message());
    ca_.emplace(std::move(*ca));
    auto pair = ca_->IssueServerCert(names);
    if (!pair) throw std::runtime_error(pair.error().Message());
    devctl::ServerOptions o;
    o.certPem = pair->certPem;
    o.keyPem = pair->keyPem;
    server_ = std::make_unique<devctl::HttpsServer>(o);
    server_->Route("/echo", [](const devctl::Request& req) {
      std::string text = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
      for (const auto& f : req) text += std::string(f.name_string()) + "=" + std::string(f.value()) + "\n";
      text += "body=" + req.body();
      auto res = devctl::MakeResponse(req, 201, text);
      res.set("X-Reply", "yes");
      return res;
    });
    server_->Route("/big", [](const devctl::Request& req) {
      return devctl::MakeResponse(req, 200, std::string(64 * 1024, 'x'));
    });
  }
  void Start() {
    auto st = server_->Start();
    if (!st) throw std::runtime_error(st.error().Message());
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_->Port()) + path;
  }
  const std::string& CaPem() const { return ca_->CertPem(); }

 private:
  testing::TempDir dir_;
  std::optional<devctl::CertAuthority> ca_;
  std::unique_ptr<devctl::HttpsServer> server_;
};

HttpsClient VerifyingClient(const std::string& caPem, std::chrono::milliseconds timeout = 10s) {
  TlsOptions o;
  o.systemRoots = false;
  o.caPem = caPem;
  auto tls = BuildTlsContext(o);
  EXPECT_TRUE(tls.ok());
  HttpsClientOptions co;
  co.timeout = timeout;
  return HttpsClient(*tls, co);
}

HttpsClient InsecureClient(std::chrono::milliseconds timeout = 10s) {
  TlsOptions o;
  o.verifyPeer = false;
  auto tls = BuildTlsContext(o);
  EXPECT_TRUE(tls.ok());
  HttpsClientOptions co;
  co.timeout = timeout;
  return HttpsClient(*tls, co);
}

// A TCP listener that never accepts: connections complete in the backlog
// and then hear nothing, which is what a hung peer looks like.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ParseHttpsUrlTest, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    uint16_t port;
    std::string target;
    std::string hostHeader;
  };
  const Case cases[] = {
      {"https://example.com/a/b?x=1", true, "example.com", 443, "/a/b?x=1", "example.com"},
      {"https://example.com:8443", true, "example.com", 8443, "/", "example.com:8443"},
      {"HTTPS://h?q=1", true, "h", 443, "/?q=1", "h"},
      {"https://[::1]:9/p#frag", true, "::1", 9, "/p", "[::1]:9"},
      {"https://10.0.0.1:443/x", true, "10.0.0.1", 443, "/x", "10.0.0.1:443"},
      {"https:///.well-known/est/cacerts", false, "", 0, "", ""},
      {"http://example.com/", false, "", 0, "", ""},
      {"https://h:0/", false, "", 0, "", ""},
      {"https://h:70000/", false, "", 0, "", ""},
      {"https://h:8a/", false, "", 0, "", ""},
      {"https://user@h/", false, "", 0, "", ""},
      {"https://[::1/", false, "", 0, "", ""},
      {"https://h\r\nX: y/", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseHttpsUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
  }
}

TEST(HttpsClientTest, PostsHeadersAndBodyAndReadsTheWholeAnswer) {
  TestServer server;
  server.Start();
  HttpRequest req;
  req.method = "POST";
  req.url = server.Url("/echo?q=1");
  req.headers = {{"Content-Type", "application/pkcs10"}, {"X-Test", "v"}};
  req.body = std::string("a\0b", 3);
  auto resp = VerifyingClient(server.CaPem()).Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_EQ(resp->Header("missing"), "");
  EXPECT_NE(resp->body.find("POST /echo?q=1\n"), std::string::npos) << resp->body;
  EXPECT_NE(resp->body.find("Content-Type=application/pkcs10\n"), std::string::npos);
  EXPECT_NE(resp->body.find("X-Test=v\n"), std::string::npos);
  EXPECT_NE(resp->body.find("Content-Length=3\n"), std::string::npos);
  EXPECT_NE(resp->body.find("Host=127.0.0.1:"), std::string::npos);
  EXPECT_NE(resp->body.find(std::string("body=a\0b", 8)), std::string::npos);
}

TEST(HttpsClientTest, NonSuccessStatusIsAResponse) {
  TestServer server;
  server.Start();
  auto resp = VerifyingClient(server.CaPem()).Do({"GET", server.Url("/nothing-here"), {}, ""});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 404);
}

TEST(HttpsClientTest, VerificationOfChainAndName) {
  TestServer server({"localhost"});  // no IP address in the certificate
  server.Start();
  const HttpRequest byName{"GET", server.Url("/echo", "localhost"), {}, ""};
  const HttpRequest byIp{"GET", server.Url("/echo", "127.0.0.1"), {}, ""};

  // Trusted CA and matching name.
  auto ok = VerifyingClient(server.CaPem()).Do(byName);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();

  // Trusted CA, but the address is not a name of the certificate.
  auto wrongName = VerifyingClient(server.CaPem()).Do(byIp);
  ASSERT_FALSE(wrongName.ok());
  EXPECT_NE(wrongName.error().Message().find("certificate verify failed"), std::string::npos)
      << wrongName.error().Message();

  // A CA the server does not chain to.
  TestServer other;
  auto untrusted = VerifyingClient(other.CaPem()).Do(byName);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().Message().find("certificate verify failed"), std::string::npos);

  // The bootstrap mode checks neither.
  auto insecure = InsecureClient().Do(byIp);
  ASSERT_TRUE(insecure.ok()) << insecure.error().Message();
  EXPECT_EQ(insecure->status, 201);
}

TEST(HttpsClientTest, ErrorTextsNameTheRequest) {
  auto noHost = InsecureClient().Do({"GET", "https:///x", {}, ""});
  ASSERT_FALSE(noHost.ok());
  EXPECT_EQ(noHost.error().Message(), "Get \"https:///x\": no host in request URL");

  // Nothing listens on port 1 of the loopback address.
  auto refused = InsecureClient().Do({"POST", "https://127.0.0.1:1/p", {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("Post \"https://127.0.0.1:1/p\": connect 127.0.0.1:1: ", 0), 0u)
      << refused.error().Message();
}

TEST(HttpsClientTest, WholeRequestDeadline) {
  SilentListener hung;
  const auto start = std::chrono::steady_clock::now();
  auto resp = InsecureClient(300ms).Do({"GET", hung.Url(), {}, ""});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kTimeout)) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("timed out after 300ms"), std::string::npos) << resp.error().Message();
  EXPECT_LT(took, 5s);
}

TEST(HttpsClientTest, StopSignalCancelsARequestInFlight) {
  SilentListener hung;
  base::OneShot stop;
  std::thread firer([&] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = InsecureClient(30s).Do({"GET", hung.Url(), {}, ""}, &stop);
  const auto took = std::chrono::steady_clock::now() - start;
  firer.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kStopped)) << resp.error().Message();
  EXPECT_LT(took, 5s);

  // Already fired: nothing is sent at all.
  auto again = InsecureClient().Do({"GET", hung.Url(), {}, ""}, &stop);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kStopped));
}

TEST(HttpsClientTest, ResponseBodyLimit) {
  TestServer server;
  server.Start();
  TlsOptions o;
  o.verifyPeer = false;
  auto tls = BuildTlsContext(o);
  ASSERT_TRUE(tls.ok());
  HttpsClientOptions small;
  small.maxResponseBytes = 1024;
  auto resp = HttpsClient(*tls, small).Do({"GET", server.Url("/big"), {}, ""});
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("larger than the limit"), std::string::npos);
  HttpsClientOptions roomy;
  auto whole = HttpsClient(*tls, roomy).Do({"GET", server.Url("/big"), {}, ""});
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), 64u * 1024);
}

TEST(TlsContextTest, ReportsWhatItCouldNotLoad) {
  testing::TempDir dir;
  TestServer server;
  const std::string goodCa = server.CaPem();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    TlsOptions options;
    int added;
    bool caFileError;
    bool clientCertLoaded;
    bool clientCertError;
  };
  auto caFile = dir.Write("ca.pem", damaged + goodCa);
  TlsOptions withFile;
  withFile.systemRoots = false;
  withFile.caFile = caFile;
  TlsOptions missingFile;
  missingFile.systemRoots = false;
  missingFile.caFile = dir.Join("nope.pem");
  TlsOptions missingCert;
  missingCert.systemRoots = false;
  missingCert.certFile = dir.Join("cert.pem");
  missingCert.keyFile = dir.Join("key.pem");

  // A certificate with a key that is not its own.
  auto pair = devctl::CertAuthority::LoadOrCreate(dir.Join("ca2"))->IssueServerCert({"x"});
  auto otherPair = devctl::CertAuthority::LoadOrCreate(dir.Join("ca2"))->IssueServerCert({"y"});
  TlsOptions mismatched;
  mismatched.certFile = dir.Write("c.pem", pair->certPem);
  mismatched.keyFile = dir.Write("k.pem", otherPair->keyPem, 0600);
  TlsOptions matching = mismatched;
  matching.keyFile = dir.Write("k2.pem", pair->keyPem, 0600);

  const Case cases[] = {
      {"CA file with a damaged block", withFile, 1, false, false, false},
      {"missing CA file", missingFile, 0, true, false, false},
      {"missing client certificate", missingCert, 0, false, false, true},
      {"key of another certificate", mismatched, 0, false, false, true},
      {"matching certificate and key", matching, 0, false, true, false},
  };
  for (const auto& c : cases) {
    TlsReport report;
    auto ctx = BuildTlsContext(c.options, &report);
    ASSERT_TRUE(ctx.ok()) << c.name;
    EXPECT_EQ(report.caCertsAdded, c.added) << c.name;
    EXPECT_EQ(report.caFileError.has_value(), c.caFileError) << c.name;
    EXPECT_EQ(report.clientCertLoaded, c.clientCertLoaded) << c.name;
    EXPECT_EQ(report.clientCertError.has_value(), c.clientCertError) << c.name;
    if (report.clientCertError) {
      // Error texts never carry key material.
      EXPECT_EQ(report.clientCertError->Message().find("PRIVATE KEY"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace strandel::net
