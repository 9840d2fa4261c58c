#include "net/websocket.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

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

  // `deflate`: the peer accepts permessage-deflate (no context takeover).
  explicit ScriptedPeer(Script script, bool deflate = false) : script_(std::move(script)) {
    auto peer = testing::MakeTlsPeer(dir_.Join("state"), {"127.0.0.1"});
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
  const std::vector<std::string> messages{
      "{}", std::string(100000, 'a'), noise, "{\"type\":\"ping\"}", noise.substr(0, 5000) + std::string(3000, 'z'),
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
    k.pinged = [this](base::Status st) {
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
  while (seen.load() < atStop && WebSocketConnection::Clock::now() < peerSaw) std::this_thread::sleep_for(10ms);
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
  EXPECT_GE(reported - WebSocketConnection::Clock::time_point(WebSocketConnection::Clock::duration(lastTick.load())),
            600ms);
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.silences.size(), 1u);
  EXPECT_GE(log.silences[0], 600ms);
  EXPECT_EQ(log.pings, 0);
}

}  // namespace
}  // namespace strandel::net
