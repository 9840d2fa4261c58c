#include "net/websocket.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/openssl_ptr.h"
#include "devctl/ca.h"
#include "devctl/https_server.h"
#include "net/io_pool.h"
#include "net/tls_peer.h"
#include "testutil/testutil.h"

namespace strandel::net {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using ServerSocket = websocket::stream<devctl::TlsStream>;

// A WebSocket peer that runs `script` on its own thread for every upgraded
// connection, with blocking calls on the accepted stream.
class ScriptedPeer {
 public:
  using Script = std::function<void(ServerSocket&)>;

  // `deflate`: the peer accepts permessage-deflate (no context takeover);
  // `server`: the listener's other options (client certificates).
  explicit ScriptedPeer(Script script, bool deflate = false, devctl::ServerOptions server = {})
      : script_(std::move(script)) {
    auto peer = testing::MakeTlsPeer(dir_.Join("state"), {"127.0.0.1"}, std::move(server));
    server_ = std::move(peer.server);
    caPem_ = std::move(peer.caPem);
    server_->OnUpgrade([this, deflate](devctl::TlsStream stream, devctl::Request req) {
      auto ws = std::make_shared<ServerSocket>(std::move(stream));
      if (deflate) {
        websocket::permessage_deflate pmd;
        pmd.server_enable = true;
        pmd.server_no_context_takeover = true;
        pmd.client_no_context_takeover = true;
        ws->set_option(pmd);
      }
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, ws, req = std::move(req)] {
        boost::beast::error_code ec;
        ws->accept(req, ec);
        if (ec) return;
        try {
          script_(*ws);
        } catch (const std::exception&) {
          // The client went away first; nothing to check here.
        }
      });
    });
    if (auto st = server_->Start(); !st) throw std::runtime_error(st.error().Message());
  }

  ~ScriptedPeer() {
    server_->Stop();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }

  // Connections taken over so far; each runs the script on a thread.
  int Scripts() {
    std::lock_guard lock(mu_);
    return static_cast<int>(threads_.size());
  }

  WebSocketDialOptions Options(std::shared_ptr<IoPool> pool = nullptr) const {
    WebSocketDialOptions o;
    o.host = "127.0.0.1";
    o.port = server_->Port();
    o.tls = testing::TrustingOnly(caPem_);
    o.pool = std::move(pool);
    return o;
  }

  // The CA that issued the peer's server certificate.
  const std::string& CaPem() const { return caPem_; }

 private:
  testing::TempDir dir_;
  std::string caPem_;
  Script script_;
  std::unique_ptr<devctl::HttpsServer> server_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void Send(ServerSocket& ws, const std::string& text) {
  ws.text(true);
  ws.write(boost::asio::buffer(text));
}

// Reads until the client's close frame (answered by the stream) or an error.
void Drain(ServerSocket& ws) {
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec;
  while (!ec) {
    ws.read(buf, ec);
    buf.consume(buf.size());
  }
}

// Read() on another thread, so that a read that never returns fails the
// test instead of hanging it.
base::Result<std::string> ReadWithin(WebSocketConnection& conn, std::chrono::seconds limit) {
  auto fut = std::async(std::launch::async, [&conn] { return conn.Read(); });
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return within " << limit.count() << " s";
    conn.Close();
  }
  return fut.get();
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// With permessage-deflate agreed, the compression state is let go after
// every message and built afresh for the next: messages of every size,
// both ways and one after another, still arrive whole.
TEST(WebSocketDeflateTest, MessagesOfEverySizeSurviveTheStateBeingReleasedBetweenThem) {
  ScriptedPeer peer(
      [](ServerSocket& ws) {
        boost::beast::flat_buffer buf;
        for (;;) {
          ws.read(buf);
          Send(ws, boost::beast::buffers_to_string(buf.data()));
          buf.consume(buf.size());
        }
      },
      /*deflate=*/true);
  auto conn = WebSocketConnection::Dial(peer.Options());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->Compressed());
  std::string noise;
  for (int i = 0; i < 70000; ++i) noise += static_cast<char>('!' + (i * 7919 + i / 13) % 90);
  const std::vector<std::string> messages{"{}",
                                          std::string(100000, 'a'),
                                          noise,
                                          "{\"type\":\"ping\"}",
                                          noise.substr(0, 5000) + std::string(3000, 'z'),
                                          std::string(1, 'x')};
  for (int round = 0; round < 2; ++round) {
    for (const auto& m : messages) {
      ASSERT_TRUE((*conn)->WriteText(m).ok());
      auto echo = ReadWithin(**conn, 10s);
      ASSERT_TRUE(echo) << echo.error().Message();
      EXPECT_EQ(*echo, m) << "a message of " << m.size() << " bytes";
    }
  }
  (void)(*conn)->WriteClose(1000, "done", WebSocketConnection::Clock::now() + 2s);
}

TEST(WebSocketReadTest, ConsumedMessagesNeverReachTheReaderAndTheRestKeepTheirOrder) {
  ScriptedPeer peer([](ServerSocket& ws) {
    for (const char* m : {"skip-1", "a", "skip-2", "skip-3", "b"}) Send(ws, m);
    Drain(ws);
  });
  auto options = peer.Options();
  std::mutex mu;
  std::vector<std::string> consumed;
  options.consume = [&](std::string_view m) {
    if (m.substr(0, 5) != "skip-") return false;
    std::lock_guard lock(mu);
    consumed.emplace_back(m);
    return true;
  };
  auto conn = WebSocketConnection::Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto a = ReadWithin(**conn, 10s);
  auto b = ReadWithin(**conn, 10s);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*b, "b");
  std::lock_guard lock(mu);
  EXPECT_EQ(consumed, (std::vector<std::string>{"skip-1", "skip-2", "skip-3"}));
}

TEST(WebSocketReadTest, MessagesReadAheadComeBeforeThePeersClose) {
  ScriptedPeer peer([](ServerSocket& ws) {
    Send(ws, "a");
    Send(ws, "b");
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    Drain(ws);
  });
  auto conn = WebSocketConnection::Dial(peer.Options());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Nobody reads for a while: the connection reads ahead and then waits.
  std::this_thread::sleep_for(300ms);
  auto a = ReadWithin(**conn, 10s);
  auto b = ReadWithin(**conn, 10s);
  auto end = ReadWithin(**conn, 10s);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*b, "b");
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::kClosed)) << end.error().Message();
  EXPECT_EQ(end.error().Code(), 1000);
}

TEST(WebSocketReadTest, CloseWhileTheReadAheadWaitsEndsLaterReadsInsteadOfHangingThem) {
  ScriptedPeer peer([](ServerSocket& ws) {
    for (const char* m : {"a", "b", "c"}) Send(ws, m);
    Drain(ws);
  });
  auto conn = WebSocketConnection::Dial(peer.Options());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::this_thread::sleep_for(300ms);
  (*conn)->Close();
  // What was read ahead may still be handed out; then the end, every time.
  int messages = 0;
  base::Result<std::string> r = ReadWithin(**conn, 10s);
  while (r.ok() && messages < 3) {
    ++messages;
    r = ReadWithin(**conn, 10s);
  }
  EXPECT_LE(messages, 2) << "reading went on past the close";
  ASSERT_FALSE(r.ok());
  auto again = ReadWithin(**conn, 10s);
  EXPECT_FALSE(again.ok());
}

// A client certificate that the CA in `stateDir` issued for a new key, as
// the files a TLS context reads, in `dir`.
struct ClientCert {
  std::string certFile;
  std::string keyFile;
  std::string serial;
};

ClientCert IssueClientCert(const std::string& stateDir, testing::TempDir& dir, const std::string& name) {
  namespace ossl = base::ossl;
  auto ca = devctl::CertAuthority::LoadOrCreate(stateDir);
  if (!ca) throw std::runtime_error(ca.error().Message());
  ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  ossl::ReqPtr req(X509_REQ_new());
  if (!key || !req) throw std::runtime_error("out of memory");
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign request");
  std::string csr(static_cast<size_t>(i2d_X509_REQ(req.get(), nullptr)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(csr.data());
  i2d_X509_REQ(req.get(), &out);
  auto der = ca->SignRequest(csr);
  if (!der) throw std::runtime_error(der.error().Message());
  auto summary = devctl::SummarizeCertificate(*der);
  if (!summary) throw std::runtime_error(summary.error().Message());

  const std::string b64 = base::Base64Encode(*der);
  std::string certPem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t p = 0; p < b64.size(); p += 64) certPem += b64.substr(p, 64) + "\n";
  certPem += "-----END CERTIFICATE-----\n";
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("encode key");
  }
  char* mem = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &mem);
  return {dir.Write(name + "-cert.pem", certPem),
          dir.Write(name + "-key.pem", std::string(mem, static_cast<size_t>(len)), 0600), summary->serial};
}

// A port on the loopback that refuses connections while the object lives:
// bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A peer's alert (a client certificate it refuses) reaches the caller with
// its number, the error's text as it always read; a failure of our own
// side or of the network is never taken for one.
TEST(WebSocketDialTest, AClientCertificateThePeerRefusesArrivesAsItsAlert) {
  testing::TempDir dir;
  const std::string clientCa = dir.Join("client-ca");
  const ClientCert good = IssueClientCert(clientCa, dir, "good");
  const ClientCert revoked = IssueClientCert(clientCa, dir, "revoked");
  const ClientCert foreign = IssueClientCert(dir.Join("other-ca"), dir, "foreign");
  devctl::ServerOptions server;
  server.clientCaPem = devctl::CertAuthority::LoadOrCreate(clientCa)->CertPem();
  server.revoked = std::make_shared<devctl::Revocations>();
  server.revoked->Add(revoked.serial);
  ScriptedPeer peer([](ServerSocket& ws) { Drain(ws); }, false, server);
  const std::string untrusted = devctl::CertAuthority::LoadOrCreate(dir.Join("untrusted-ca"))->CertPem();
  RefusingPort refusing;

  struct Case {
    const char* name;
    const ClientCert& cert;
    const std::string& trusted;  // the CA the client trusts for the server
    uint16_t port;               // 0: the peer's
    int alert;                   // -1: the dial fails, but not with an alert; 0: it succeeds
    const char* text;            // in the error's text
  };
  const Case cases[] = {
      {"accepted certificate", good, peer.CaPem(), 0, 0, ""},
      {"revoked certificate", revoked, peer.CaPem(), 0, 44, "certificate revoked"},
      {"certificate of another CA", foreign, peer.CaPem(), 0, 48, "unknown ca"},
      {"server certificate we do not trust", good, untrusted, 0, -1, "certificate verify failed"},
      // The step only: the system's own words for a refused connection vary
      // (a user-mode emulator may hand back an errno the C library does not know).
      {"nothing listening", good, peer.CaPem(), refusing.Port(), -1, "dial tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions tls;
    tls.systemRoots = false;
    tls.caPem = c.trusted;
    tls.certFile = c.cert.certFile;
    tls.keyFile = c.cert.keyFile;
    auto context = BuildTlsContext(tls);
    ASSERT_TRUE(context.ok()) << context.error().Message();
    WebSocketDialOptions options = peer.Options();
    options.tls = *context;
    if (c.port != 0) options.port = c.port;
    options.handshakeTimeout = testing::Deadline(10s);

    auto conn = WebSocketConnection::Dial(options);
    if (c.alert == 0) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      (void)(*conn)->WriteClose(1000, "done", WebSocketConnection::Clock::now() + 2s);
      continue;
    }
    ASSERT_FALSE(conn.ok());
    const base::Error& err = conn.error();
    const std::string& text = err.Message();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(PeerTlsAlert(err), c.alert) << text;
    const base::Error* alert = err.Find(base::ErrorKind::kTlsAlert);
    ASSERT_EQ(alert != nullptr, c.alert > 0) << text;
    if (alert != nullptr) {
      EXPECT_EQ(alert->Code(), c.alert) << text;
    }
    // A log line shows an alert from the peer as "remote error: ...".
    EXPECT_EQ(text.find(": remote error: ") != std::string::npos, c.alert > 0) << text;
  }
}

// The alert is found by its kind at any depth of the causes, never by text:
// a message that merely reads like one (a peer's reason phrase, say) is not.
TEST(PeerTlsAlertTest, FoundByKindNotByText) {
  using base::Error;
  using base::ErrorKind;
  const struct {
    const char* name;
    Error error;
    int want;
  } cases[] = {
      {"alert", Error("remote error: tls: bad certificate", ErrorKind::kTlsAlert, 42), 42},
      {"alert under two contexts",
       Error::Wrap("dial", Error::Wrap("upgrade", Error("x", ErrorKind::kTlsAlert, 48))), 48},
      {"close_notify is alert 0", Error("remote error: y", ErrorKind::kTlsAlert, 0), 0},
      {"the text alone",
       Error::Wrap("dial", Error("remote error: tls: bad certificate", ErrorKind::kGeneric, 42)), -1},
      {"another kind with a code", Error("websocket: close 1008", ErrorKind::kClosed, 1008), -1},
      {"no code at all", Error("dial tcp 127.0.0.1:1: Connection refused"), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerTlsAlert(c.error), c.want) << c.name;
}

TEST(WebSocketPoolTest, ConnectionsOnASharedPoolAddNoThreadsAndWorkSideBySide) {
  ScriptedPeer peer([](ServerSocket& ws) {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    // Echo the client's message back.
    Send(ws, "echo:" + boost::beast::buffers_to_string(buf.data()));
    Drain(ws);
  });
  auto pool = std::make_shared<IoPool>(1);
  const int before = ThreadCount();
  std::vector<std::shared_ptr<WebSocketConnection>> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = WebSocketConnection::Dial(peer.Options(pool));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conns.push_back(*conn);
  }
  EXPECT_EQ(ThreadCount(), before + peer.Scripts()) << "a pooled connection started a thread of its own";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conns[i]->WriteText("m" + std::to_string(i)).ok());
  for (int i = 0; i < 3; ++i) {
    auto r = ReadWithin(*conns[i], 10s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, "echo:m" + std::to_string(i));
  }
  // One connection goes while the others and the pool stay.
  ASSERT_TRUE(conns[0]->WriteClose(1000, "done", std::chrono::steady_clock::now() + 5s).ok());
  conns.erase(conns.begin());
  ASSERT_TRUE(conns[0]->WriteText("still").ok());
  // The pool may go before the last connections: they hold it.
  pool.reset();
  conns.clear();
}

TEST(WebSocketPoolTest, AConnectionOfItsOwnRunsOneThreadAndTakesItAlong) {
  // The peer's thread stays until the end, so only the client's threads
  // change the count.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedPeer peer([released](ServerSocket&) { released.wait(); });
  // Lets the peer's thread go before the peer joins it, however the test ends.
  struct ReleaseOnExit {
    std::promise<void>& p;
    ~ReleaseOnExit() { p.set_value(); }
  } releaseOnExit{release};
  const int before = ThreadCount();
  auto conn = WebSocketConnection::Dial(peer.Options());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(ThreadCount(), before + peer.Scripts() + 1);
  conn->reset();
  // A joined thread may still be listed for a moment (user-mode emulators
  // end the host thread after the join returns).
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (ThreadCount() > before + peer.Scripts() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ThreadCount(), before + peer.Scripts());
}

// Counts the outcomes a keepalive hands back, and waits for them.
struct KeepaliveLog {
  std::mutex mu;
  std::condition_variable cv;
  int pings = 0;
  int failedPings = 0;
  std::vector<WebSocketConnection::Clock::duration> silences;

  WebSocketConnection::Keepalive Make(WebSocketConnection::Clock::duration period,
                                      WebSocketConnection::Clock::duration silenceLimit) {
    WebSocketConnection::Keepalive k;
    k.period = period;
    k.pingDeadline = 5s;
    k.pinged = [this](const base::Status& st) {
      std::lock_guard lock(mu);
      ++(st ? pings : failedPings);
      cv.notify_all();
    };
    k.silenceLimit = silenceLimit;
    k.silent = [this](WebSocketConnection::Clock::duration d) {
      std::lock_guard lock(mu);
      silences.push_back(d);
      cv.notify_all();
    };
    return k;
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  int Pings() {
    std::lock_guard lock(mu);
    return pings;
  }
};

// The keepalive runs on the io thread: pings on their period, each one seen
// by the peer, and none once it is stopped.
TEST(WebSocketKeepaliveTest, PingsFollowThePeriodUntilStopped) {
  std::atomic<int> seen{0};
  ScriptedPeer peer([&seen](ServerSocket& ws) {
    ws.control_callback([&seen](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) ++seen;
    });
    Drain(ws);
  });
  auto conn = WebSocketConnection::Dial(peer.Options());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  KeepaliveLog log;
  const auto start = WebSocketConnection::Clock::now();
  (*conn)->StartKeepalive(log.Make(50ms, 0s));
  ASSERT_TRUE(log.WaitFor([&] { return log.pings >= 4; }, 20s)) << log.Pings() << " pings";
  // Four periods at least: none came early.
  EXPECT_GE(WebSocketConnection::Clock::now() - start, 200ms);
  (*conn)->StopKeepalive();
  // A ping already queued at the stop may still finish.
  std::this_thread::sleep_for(200ms);
  const int atStop = log.Pings();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(log.Pings(), atStop) << "pings went on after the stop";
  EXPECT_EQ(log.failedPings, 0);
  const auto peerSaw = WebSocketConnection::Clock::now() + 10s;
  while (seen.load() < atStop && WebSocketConnection::Clock::now() < peerSaw)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), atStop);
  (void)(*conn)->WriteClose(1000, "done", WebSocketConnection::Clock::now() + 2s);
}

// The silence watch: a peer that talks keeps the connection, and once it
// goes quiet the watch reports it, once, no sooner than the limit.
TEST(WebSocketKeepaliveTest, SilenceIsReportedOnceAfterThePeerGoesQuiet) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedPeer peer([released](ServerSocket& ws) {
    for (int i = 0; i < 8; ++i) {
      Send(ws, "tick");
      std::this_thread::sleep_for(100ms);
    }
    // Quiet from here, and reading nothing, so not even a pong goes back.
    released.wait_for(30s);
  });
  struct ReleaseOnExit {
    std::promise<void>& p;
    ~ReleaseOnExit() { p.set_value(); }
  } releaseOnExit{release};
  auto options = peer.Options();
  // When the last tick arrived (on the io thread).
  std::atomic<int> ticks{0};
  std::atomic<WebSocketConnection::Clock::rep> lastTick{0};
  options.consume = [&](std::string_view) {
    ++ticks;
    lastTick = WebSocketConnection::Clock::now().time_since_epoch().count();
    return true;
  };
  auto conn = WebSocketConnection::Dial(options);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  KeepaliveLog log;
  (*conn)->StartKeepalive(log.Make(0s, 600ms));
  ASSERT_TRUE(log.WaitFor([&] { return !log.silences.empty(); }, 30s)) << "the silence was never reported";
  const auto reported = WebSocketConnection::Clock::now();
  // Every tick kept it alive; the report came the limit after the last.
  EXPECT_EQ(ticks.load(), 8);
  EXPECT_GE(reported -
                WebSocketConnection::Clock::time_point(WebSocketConnection::Clock::duration(lastTick.load())),
            600ms);
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.silences.size(), 1u);
  EXPECT_GE(log.silences[0], 600ms);
  EXPECT_EQ(log.pings, 0);
}

}  // namespace
}  // namespace strandel::net
