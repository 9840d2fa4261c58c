#include "net/https.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "devctl/https_server.h"
#include "net/tls_peer.h"
#include "testutil/testutil.h"

namespace strandel::net {
namespace {

using namespace std::chrono_literals;

// An HTTPS peer with a fresh CA; the server certificate names `names`.
class TestServer {
 public:
  explicit TestServer(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) {
    auto peer = testing::MakeTlsPeer(dir_.Join("state"), names);
    server_ = std::move(peer.server);
    caPem_ = std::move(peer.caPem);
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
  const std::string& CaPem() const { return caPem_; }

 private:
  testing::TempDir dir_;
  std::string caPem_;
  std::unique_ptr<devctl::HttpsServer> server_;
};

HttpsClient VerifyingClient(const std::string& caPem, std::chrono::milliseconds timeout = 10s,
                            ProxySettings proxy = {}) {
  HttpsClientOptions co;
  co.timeout = timeout;
  co.proxy = std::move(proxy);
  return HttpsClient(testing::TrustingOnly(caPem), co);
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

// A CA file may hold an intermediate CA alone: a chain that reaches it is
// trusted without the root above it, and only such a chain.
TEST(HttpsClientTest, EveryCertificateOfTheCaFileIsAnAnchor) {
  testing::TempDir dir;
  dir.MakeDir("root");
  dir.MakeDir("other-intermediate");
  auto root = devctl::CertAuthority::LoadOrCreate(dir.Join("root"));
  ASSERT_TRUE(root.ok()) << root.error().Message();
  auto issuing = root->LoadOrCreateIntermediate(dir.Join("root"));
  ASSERT_TRUE(issuing.ok()) << issuing.error().Message();
  // Under the same root, but not the server's issuer.
  auto sibling = root->LoadOrCreateIntermediate(dir.Join("other-intermediate"));
  ASSERT_TRUE(sibling.ok()) << sibling.error().Message();
  auto leaf = issuing->IssueServerCert({"localhost"});
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();

  struct Server {
    std::unique_ptr<devctl::HttpsServer> https;
    std::string Url(const std::string& host) const {
      return "https://" + host + ":" + std::to_string(https->Port()) + "/echo";
    }
  };
  auto start = [&](bool sendIntermediate) {
    devctl::ServerOptions o;
    o.certPem = leaf->certPem + (sendIntermediate ? issuing->CertPem() : "");
    o.keyPem = leaf->keyPem;
    Server s{std::make_unique<devctl::HttpsServer>(o)};
    s.https->Route("/echo", [](const devctl::Request& req) { return devctl::MakeResponse(req, 200, "ok"); });
    auto st = s.https->Start();
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return s;
  };
  const Server withChain = start(true);
  const Server leafOnly = start(false);

  struct Case {
    const char* name;
    std::string trusted;
    const Server& server;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"intermediate alone, server sends it", issuing->CertPem(), withChain, "localhost", true},
      {"intermediate alone, server sends its own certificate only", issuing->CertPem(), leafOnly, "localhost",
       true},
      {"root alone, server sends the intermediate", root->CertPem(), withChain, "localhost", true},
      {"root and intermediate", root->CertPem() + issuing->CertPem(), withChain, "localhost", true},
      {"root alone, intermediate missing", root->CertPem(), leafOnly, "localhost", false},
      {"another intermediate of the same root", sibling->CertPem(), withChain, "localhost", false},
      {"intermediate alone, name not in the certificate", issuing->CertPem(), withChain, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = VerifyingClient(c.trusted).Do({"GET", c.server.Url(c.host), {}, ""});
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find("certificate verify failed"), std::string::npos)
          << resp.error().Message();
    }
  }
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
  EXPECT_NE(resp.error().Message().find("timed out after 300ms"), std::string::npos)
      << resp.error().Message();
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

// A minimal HTTP CONNECT proxy on loopback. Whatever host a CONNECT names,
// the tunnel leads to 127.0.0.1 on the named port, so tests can use names
// that resolve nowhere and still reach a local server. One connection at a
// time; every wait is bounded.
class ConnectProxy {
 public:
  // `answer`: a status line such as "407 Proxy Authentication Required" to
  // refuse every CONNECT with; empty: tunnel.
  explicit ConnectProxy(std::string answer = "") : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stopPipe_) != 0) {
      throw std::runtime_error("proxy listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  uint16_t Port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Waits for fd to be readable; false on the stop pipe or after 10 s.
  bool Readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    return ::poll(p, 2, 10000) > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
  }

  void Serve() {
    while (Readable(fd_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  void Handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      if (!Readable(c)) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (!answer_.empty()) {
      const std::string reply = "HTTP/1.1 " + answer_ + "\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      return;
    }
    // "CONNECT host:port HTTP/1.1"
    const size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    const std::string target = head.substr(sp + 1, sp2 - sp - 1);
    const int port = std::stoi(target.substr(target.rfind(':') + 1));
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const std::string reply = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(up);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    for (;;) {
      pollfd p[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 3, 10000) <= 0 || p[2].revents != 0) break;
      const int from = p[0].revents != 0 ? c : up;
      const int to = from == c ? up : c;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(up);
  }

  std::string answer_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

HttpsClient ProxiedClient(const std::string& caPem, ProxySettings proxy,
                          std::chrono::milliseconds timeout = 10s) {
  return VerifyingClient(caPem, timeout, std::move(proxy));
}

TEST(HttpsProxyTest, TunnelsTheRequestAndSendsCredentialsOnlyToTheProxy) {
  // The name resolves nowhere: only the proxy can reach it.
  TestServer server({"ctl.example.test"});
  server.Start();
  struct Case {
    const char* name;
    std::string credentials;  // as written in the proxy URL
    std::string authorization;
  };
  const Case cases[] = {
      {"anonymous", "", ""},
      {"user and escaped password", "op:s%40cret@", "Basic " + base::Base64Encode("op:s@cret")},
      {"user only", "op@", "Basic " + base::Base64Encode("op:")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy;
    const std::string target = "ctl.example.test:" + server.Url("").substr(server.Url("").rfind(':') + 1);
    auto resp = ProxiedClient(server.CaPem(),
                              {"http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.Port()),
                               "other.example.test"})
                    .Do({"GET", "https://" + target + "/echo", {{"X-Test", "v"}}, ""});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_NE(resp->body.find("GET /echo\n"), std::string::npos) << resp->body;
    EXPECT_NE(resp->body.find("X-Test=v\n"), std::string::npos);
    EXPECT_NE(resp->body.find("Host=" + target + "\n"), std::string::npos) << resp->body;
    EXPECT_EQ(resp->body.find("Proxy-Authorization"), std::string::npos) << resp->body;

    const auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: " + target + "\r\n"), std::string::npos) << heads[0];
    const size_t auth = heads[0].find("\r\nProxy-Authorization: ");
    if (c.authorization.empty()) {
      EXPECT_EQ(auth, std::string::npos) << heads[0];
    } else {
      EXPECT_NE(heads[0].find("\r\nProxy-Authorization: " + c.authorization + "\r\n"), std::string::npos)
          << heads[0];
    }
  }
}

TEST(HttpsProxyTest, ProxyFailuresNameTheProxyButNeverItsCredentials) {
  TestServer server({"ctl.example.test"});
  server.Start();
  ConnectProxy refusing("407 Proxy Authentication Required");
  SilentListener hung;
  const std::string hungPort =
      hung.Url().substr(hung.Url().rfind(':') + 1, hung.Url().size() - hung.Url().rfind(':') - 2);
  struct Case {
    const char* name;
    std::string setting;
    std::string expected;
    base::ErrorKind kind;
  };
  const Case cases[] = {
      {"proxy refuses the tunnel", "http://op:s3cret@127.0.0.1:" + std::to_string(refusing.Port()),
       "proxyconnect tcp: proxy answered CONNECT with 407 Proxy Authentication Required",
       base::ErrorKind::kGeneric},
      {"nothing listens", "http://op:s3cret@127.0.0.1:1",
       "proxyconnect tcp: connect 127.0.0.1:1: ", base::ErrorKind::kGeneric},
      {"proxy never answers", "op:s3cret@127.0.0.1:" + hungPort, "request timed out after 300ms",
       base::ErrorKind::kTimeout},
      {"unsupported scheme", "socks5://op:s3cret@127.0.0.1:1080",
       "https_proxy: unsupported proxy scheme \"socks5\"", base::ErrorKind::kGeneric},
      {"broken port", "http://op:s3cret@127.0.0.1:80x", "https_proxy: invalid proxy port",
       base::ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = ProxiedClient(server.CaPem(), {c.setting, ""}, 300ms)
                    .Do({"GET", "https://ctl.example.test/echo", {}, ""});
    ASSERT_FALSE(resp.ok());
    const std::string text = resp.error().Message();
    EXPECT_EQ(text.rfind("Get \"https://ctl.example.test/echo\": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(resp.error().Is(base::ErrorKind::kTimeout), c.kind == base::ErrorKind::kTimeout) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(base::Base64Encode("op:s3cret")), std::string::npos) << text;
  }
}

TEST(HttpsProxyTest, StopSignalEndsAWaitOnTheProxy) {
  SilentListener hung;
  const std::string port =
      hung.Url().substr(hung.Url().rfind(':') + 1, hung.Url().size() - hung.Url().rfind(':') - 2);
  base::OneShot stop;
  std::thread firer([&] {
    std::this_thread::sleep_for(200ms);
    stop.Fire();
  });
  auto resp = ProxiedClient("", {"127.0.0.1:" + port, ""}, 30s)
                  .Do({"GET", "https://ctl.example.test/", {}, ""}, &stop);
  firer.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kStopped)) << resp.error().Message();
}

TEST(ProxyForTest, ParsesTheSettingAndHonoursExceptions) {
  struct Case {
    const char* name;
    ProxySettings settings;
    std::string host;
    uint16_t port;
    bool proxied;
    std::string proxyHost;
    uint16_t proxyPort;
    std::string authorization;
  };
  const std::string basic = "Basic " + base::Base64Encode("u:p w");
  const Case cases[] = {
      {"no setting", {"", "*"}, "ctl.example.com", 443, false, "", 0, ""},
      {"scheme, host and port",
       {"http://proxy.lan:3128", ""},
       "ctl.example.com",
       443,
       true,
       "proxy.lan",
       3128,
       ""},
      {"upper-case scheme, path ignored",
       {"HTTP://proxy.lan:3128/", ""},
       "ctl.example.com",
       443,
       true,
       "proxy.lan",
       3128,
       ""},
      {"no scheme means http", {"proxy.lan:8080", ""}, "ctl.example.com", 443, true, "proxy.lan", 8080, ""},
      {"no port means 80", {" http://proxy.lan ", ""}, "ctl.example.com", 443, true, "proxy.lan", 80, ""},
      {"IPv6 proxy", {"http://[fd00::1]:3128", ""}, "ctl.example.com", 443, true, "fd00::1", 3128, ""},
      {"credentials",
       {"http://u:p%20w@proxy.lan:3128", ""},
       "ctl.example.com",
       443,
       true,
       "proxy.lan",
       3128,
       basic},
      {"loopback target", {"http://proxy.lan:3128", ""}, "127.0.0.5", 443, false, "", 0, ""},
      {"localhost target", {"http://proxy.lan:3128", ""}, "LocalHost", 443, false, "", 0, ""},
      {"IPv6 loopback target", {"http://proxy.lan:3128", ""}, "::1", 443, false, "", 0, ""},
      {"excepted target",
       {"http://proxy.lan:3128", "lan, example.com"},
       "ctl.example.com",
       443,
       false,
       "",
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ProxyFor(c.settings, c.host, c.port);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    ASSERT_EQ(p->has_value(), c.proxied);
    if (!c.proxied) continue;
    EXPECT_EQ((*p)->host, c.proxyHost);
    EXPECT_EQ((*p)->port, c.proxyPort);
    EXPECT_EQ((*p)->authorization, c.authorization);
  }
  // A target that bypasses the proxy never looks at the setting.
  EXPECT_TRUE(ProxyFor({"ftp://x", ""}, "localhost", 443).ok());
  for (const char* bad : {"ftp://proxy.lan", "https://proxy.lan", "http://", "http://proxy.lan:0",
                          "http://proxy.lan:99999", "http://[fd00::1", "http://u:%zz@proxy.lan"}) {
    EXPECT_FALSE(ProxyFor({bad, ""}, "ctl.example.com", 443).ok()) << bad;
  }
}

TEST(ProxyForTest, NoProxyMatching) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    bool direct;
  };
  const Case cases[] = {
      {"", "ctl.example.com", 443, false},
      {"*", "ctl.example.com", 443, true},
      {" * ", "10.1.2.3", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "ctl.example.com", 443, true},
      {"example.com", "ctl.EXAMPLE.com", 443, true},
      {"EXAMPLE.COM", "ctl.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "ctl.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"*.example.com", "a.b.example.com", 443, true},
      {"example.com:443", "ctl.example.com", 443, true},
      {"example.com:8443", "ctl.example.com", 443, false},
      {"other.net, ,example.com", "ctl.example.com", 443, true},
      {"other.net", "ctl.example.com", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.30", 443, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.1.2.3:80", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "10.200.0.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ctl.example.com", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.77", 443, false},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::1", "fd00::1", 443, true},
      {"[fd00::1]:443", "fd00::1", 443, true},
      {"fd00::1", "fd00::2", 443, false},
      {"10.1.2.3", "::ffff:10.1.2.3", 443, true},
      // Never through a proxy, whatever the list says.
      {"", "localhost", 443, true},
      {"", "127.0.0.1", 443, true},
      {"", "::1", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.noProxy, c.host, c.port), c.direct)
        << "no_proxy=\"" << c.noProxy << "\" host=" << c.host;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(ProxyForTest, EnvironmentNamesUpperCaseFirst) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},          {nullptr, "lower:1", "lower:1"},
      {"UPPER:2", nullptr, "UPPER:2"}, {"UPPER:2", "lower:1", "UPPER:2"},
      {"", "lower:1", "lower:1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("HTTPS_PROXY", c.upper);
    env.Set("https_proxy", c.lower);
    env.Set("NO_PROXY", c.upper);
    env.Set("no_proxy", c.lower);
    const ProxySettings s = ProxySettings::FromEnvironment();
    EXPECT_EQ(s.httpsProxy, c.expected);
    EXPECT_EQ(s.noProxy, c.expected);
  }
}

// The local controller lets go of a peer that goes quiet, before or after
// its TLS handshake (the integration tests lean on it not piling up).
TEST(DevctlServerTest, ConnectionsThatGoQuietAreClosed) {
  testing::TempDir dir;
  devctl::ServerOptions o;
  o.handshakeTimeout = 300ms;
  o.idleTimeout = 300ms;
  auto peer = testing::MakeTlsPeer(dir.Join("state"), {"127.0.0.1"}, o);
  ASSERT_TRUE(peer.server->Start().ok());
  namespace asio = boost::asio;
  for (const bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "after the handshake" : "before the handshake");
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.server->Port()});
    if (handshake) s.handshake(asio::ssl::stream_base::client);
    // Whatever the server still sends (session tickets) is read past; the
    // connection must end well within the test's own limit.
    const int fd = s.next_layer().native_handle();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      char buf[512];
      ended = ::recv(fd, buf, sizeof buf, 0) <= 0;
    }
    EXPECT_TRUE(ended);
  }
}

TEST(TlsContextTest, ReportsWhatItCouldNotLoad) {
  testing::TempDir dir;
  TestServer server;
  const std::string& goodCa = server.CaPem();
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
