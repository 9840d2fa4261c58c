// devctl's --deflate: with it devctl accepts the permessage-deflate offer
// the agent makes, and both directions of a session are compressed; without
// it nothing is agreed. Seen three ways: frames read raw off the TLS stream
// (devctl's answer header, the RSV1 bit of its frames, a compressed frame of
// the client understood), the agent's own connection code (what it takes as
// agreed, and messages both ways through it), and the real agent's session
// end to end (subscribed, its telemetry received).

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using strandel::itest::Proc;
using strandel::testing::TempDir;

// The agent's offer, as its connection code writes it.
constexpr char kDeflateAgentOffer[] =
    "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15; server_no_context_takeover; "
    "client_no_context_takeover";

std::string DeflateIdentifier(const std::string& device) {
  return R"({"channel":"InfraCommandChannel","device_id":")" + device + R"("})";
}

// The identifier as a JSON string's contents (it holds no backslashes).
std::string DeflateQuotedIdentifier(const std::string& device) {
  std::string quoted;
  for (char c : DeflateIdentifier(device)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::string DeflateSubscribe(const std::string& device) {
  return R"({"command":"subscribe","identifier":")" + DeflateQuotedIdentifier(device) + R"("})";
}

// A message as permessage-deflate carries it: raw deflate up to a sync
// flush, without the flush's trailing 00 00 ff ff.
std::string DeflateMessage(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
  out.resize(out.size() - 4);
  return out;
}

// The text of a compressed message; nullopt when it does not inflate.
std::optional<std::string> InflateMessage(std::string data) {
  data.append("\x00\x00\xff\xff", 4);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    // No progress with all input taken: everything is out.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

struct RawFrame {
  bool fin = false;
  bool rsv1 = false;  // permessage-deflate: the payload is compressed
  int opcode = -1;
  std::string payload;
};

// A WebSocket client that writes the upgrade and the frames by hand, so the
// test sees the bytes devctl sends. Every step waits at most 20 s; a step
// that fails or times out leaves an error and the later ones do nothing.
class RawCableClient {
 public:
  explicit RawCableClient(const std::string& certs) : tls_(Context(certs)) {}

  // The answer to the upgrade; its status is 0 when none came.
  http::response<http::string_body> Upgrade(int port, const std::string& offer) {
    Step("connect", [&](auto done) {
      beast::get_lowest_layer(stream_).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), done);
    });
    Step("TLS handshake", [&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    http::request<http::empty_body> req{http::verb::get, "/cable", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!offer.empty()) req.set(http::field::sec_websocket_extensions, offer);
    Step("write upgrade", [&](auto done) { http::async_write(stream_, req, done); });
    http::response<http::string_body> res;
    Step("read upgrade answer", [&](auto done) { http::async_read(stream_, buffer_, res, done); });
    return res;
  }

  // One frame from devctl (server frames are not masked).
  RawFrame ReadFrame() {
    RawFrame f;
    if (!Fill(2)) return f;
    const auto* b = static_cast<const unsigned char*>(buffer_.data().data());
    f.fin = (b[0] & 0x80) != 0;
    f.rsv1 = (b[0] & 0x40) != 0;
    f.opcode = b[0] & 0x0f;
    size_t len = b[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (!Fill(4)) return f;
      b = static_cast<const unsigned char*>(buffer_.data().data());
      len = (size_t{b[2]} << 8) | b[3];
      head = 4;
    }
    EXPECT_NE(len, 127u) << "no message here needs a 64-bit length";
    EXPECT_EQ(b[1] & 0x80, 0) << "a server frame is never masked";
    if (!Fill(head + len)) return f;
    f.payload.assign(static_cast<const char*>(buffer_.data().data()) + head, len);
    buffer_.consume(head + len);
    return f;
  }

  // One text frame, masked as a client must; compressed when asked.
  void WriteText(const std::string& text, bool compress) {
    const std::string payload = compress ? DeflateMessage(text) : text;
    std::string frame;
    frame += static_cast<char>(0x80 | (compress ? 0x40 : 0) | 0x1);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    Step("write frame", [&](auto done) { asio::async_write(stream_, asio::buffer(frame), done); });
  }

  const std::string& Error() const { return error_; }

 private:
  // Runs one operation to its end or to the deadline.
  template <typename Start>
  void Step(const std::string& what, Start start) {
    if (!error_.empty()) return;
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run_for(strandel::testing::Deadline(20s));
    if (!result) {
      // The pending handler must run before `result` goes.
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).close(ignored);
      ioc_.restart();
      ioc_.run();
      error_ = what + ": no answer within 20 s";
    } else if (*result) {
      error_ = what + ": " + result->message();
    }
  }

  // Settled before the stream is made: the stream's TLS state takes the
  // client certificate from the context when it is created.
  static ssl::context Context(const std::string& certs) {
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(certs + "/ca.pem");
    tls.set_verify_mode(ssl::verify_peer);
    tls.use_certificate_chain_file(certs + "/cert.pem");
    tls.use_private_key_file(certs + "/key.pem", ssl::context::pem);
    return tls;
  }

  bool Fill(size_t n) {
    while (error_.empty() && buffer_.size() < n) {
      Step("read frame", [&](auto done) {
        stream_.async_read_some(buffer_.prepare(4096), [this, done](auto ec, size_t got) {
          buffer_.commit(got);
          done(ec, got);
        });
      });
    }
    return error_.empty();
  }

  asio::io_context ioc_{1};
  ssl::context tls_;
  beast::ssl_stream<tcp::socket> stream_{ioc_, tls_};
  beast::flat_buffer buffer_;
  std::string error_;
};

// The agent's connection code (the one every session uses) against devctl.
strandel::base::Result<std::shared_ptr<strandel::net::WebSocketConnection>> DialAsTheAgent(
    int port, const std::string& certs) {
  strandel::net::TlsOptions tls;
  tls.systemRoots = false;
  tls.caFile = certs + "/ca.pem";
  tls.certFile = certs + "/cert.pem";
  tls.keyFile = certs + "/key.pem";
  auto ctx = strandel::net::BuildTlsContext(tls);
  if (!ctx) return ctx.error();
  strandel::net::WebSocketDialOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(port);
  o.path = "/cable";
  o.tls = *ctx;
  return strandel::net::WebSocketConnection::Dial(o);
}

// The next message through the agent's code; a connection that stays
// silent is dropped after 20 s and the read fails.
strandel::base::Result<std::string> ReadAsTheAgent(strandel::net::WebSocketConnection& conn) {
  auto pending = std::async(std::launch::async, [&conn] { return conn.Read(); });
  if (pending.wait_for(strandel::testing::Deadline(20s)) != std::future_status::ready) conn.Abort();
  return pending.get();
}

TEST(DevctlDeflateTest, AgreesOnlyWithTheSwitchAndThenCompressesBothWays) {
  struct Case {
    const char* name;
    bool deflateSwitch;
    std::string offer;
    bool agreed;
  };
  const Case cases[] = {
      {"switch, the agent's offer", true, kDeflateAgentOffer, true},
      // devctl asks for no context takeover either way when the offer
      // leaves it open: no session keeps a history between messages.
      {"switch, a bare offer", true, "permessage-deflate", true},
      {"switch, no offer", true, "", false},
      {"default, the agent's offer", false, kDeflateAgentOffer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    auto devctl = strandel::itest::StartDevctl(
        work.Join("state"), work.Path(),
        c.deflateSwitch ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
    const int port = strandel::itest::DevctlPort(*devctl);
    ASSERT_NE(port, 0) << devctl->Err();
    const std::string certs = work.Join("certs");
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(work.Join("state"), certs, "DEFLRAW"));

    RawCableClient raw(certs);
    const auto answer = raw.Upgrade(port, c.offer);
    ASSERT_EQ(answer.result_int(), 101u) << raw.Error() << "\n" << devctl->Out() << devctl->Err();
    const std::string agreed(answer[http::field::sec_websocket_extensions]);
    if (c.agreed) {
      EXPECT_EQ(agreed.rfind("permessage-deflate", 0), 0u) << agreed;
      EXPECT_NE(agreed.find("server_no_context_takeover"), std::string::npos) << agreed;
      EXPECT_NE(agreed.find("client_no_context_takeover"), std::string::npos) << agreed;
    } else {
      EXPECT_EQ(agreed, "");
    }
    // devctl's frames are compressed exactly when it was agreed, and it
    // understands the client's compressed ones then.
    auto expectFrame = [&](const std::string& text) {
      const RawFrame f = raw.ReadFrame();
      ASSERT_EQ(raw.Error(), "");
      EXPECT_TRUE(f.fin);
      EXPECT_EQ(f.opcode, 1);
      EXPECT_EQ(f.rsv1, c.agreed);
      EXPECT_EQ(c.agreed ? InflateMessage(f.payload) : std::optional<std::string>(f.payload), text);
    };
    expectFrame(R"({"type":"welcome"})");
    raw.WriteText(DeflateSubscribe("DEFLRAW"), c.agreed);
    expectFrame(R"({"identifier":")" + DeflateQuotedIdentifier("DEFLRAW") +
                R"(","type":"confirm_subscription"})");
    EXPECT_TRUE(devctl->WaitFor("subscribed DEFLRAW\n")) << devctl->Out();
    EXPECT_TRUE(devctl->WaitFor(std::string(" deflate=") + (c.agreed ? "yes" : "no") + "\n"))
        << devctl->Out();

    // The agent's own code takes the same view and gets its messages both
    // ways through.
    auto conn = DialAsTheAgent(port, certs);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ((*conn)->Compressed(), c.deflateSwitch);
    auto welcome = ReadAsTheAgent(**conn);
    ASSERT_TRUE(welcome.ok()) << welcome.error().Message();
    EXPECT_EQ(*welcome, R"({"type":"welcome"})");
    ASSERT_TRUE((*conn)->WriteText(DeflateSubscribe("DEFLAGENT")).ok());
    auto confirm = ReadAsTheAgent(**conn);
    ASSERT_TRUE(confirm.ok()) << confirm.error().Message();
    EXPECT_NE(confirm->find("confirm_subscription"), std::string::npos) << *confirm;
    EXPECT_TRUE(devctl->WaitFor("subscribed DEFLAGENT\n")) << devctl->Out();
    (*conn)->Close();
  }
}

// The real agent, with and without the switch: it connects, subscribes and
// its telemetry arrives; devctl's line for the session says what was agreed.
TEST(DevctlDeflateTest, AgentSessionWorksEndToEndInBothModes) {
  strandel::testing::FakeTools tools;
  for (const char* tool : {"uci", "ubus", "lldpcli", "bridge", "ip", "iw", "iwinfo"})
    tools.Add(tool, "exit 1");
  for (const bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "--deflate" : "default");
    TempDir work;
    TempDir root;
    root.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    auto devctl = strandel::itest::StartDevctl(
        work.Join("state"), work.Path(),
        deflate ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
    const int port = strandel::itest::DevctlPort(*devctl);
    ASSERT_NE(port, 0) << devctl->Err();
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(work.Join("state"), work.Join("certs"), "DEFL1"));
    work.Write("wss_config.json",
               R"({"ap":{"serial_number":"DEFL1","mac_address":"aa:bb:cc:00:11:44","model":"TestAP",)"
               R"("device_type":"access_point"},"connection":{"host":"127.0.0.1","port":)" +
                   std::to_string(port) +
                   R"(,"path":"/cable"},)"
                   R"("monitoring":{"health_state_interval":3600,"websocket_keepalive_interval":3600}})");
    Proc agent(
        {STRANDEL_BIN, "-config", work.Join("wss_config.json"), "-cert-dir", work.Join("certs"), "-serial",
         "DEFL1", "-mac", "aa:bb:cc:00:11:44", "-model", "TestAP", "-device-type", "access_point"},
        work.Path(), {"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root.Path()}, false);

    ASSERT_TRUE(devctl->WaitFor("subscribed DEFL1\n")) << devctl->Out() << agent.Err();
    // The batch the agent sends once subscribed, decoded by devctl.
    EXPECT_TRUE(devctl->WaitFor("ingest DEFL1 client_version_sync ")) << devctl->Out();
    EXPECT_TRUE(agent.WaitFor("[DEFL1] ✅ Subscription confirmed!")) << agent.Out();
    const std::string expected = std::string("cn=DEFL1 extensions_offered=\"") + kDeflateAgentOffer +
                                 "\" deflate=" + (deflate ? "yes" : "no") + "\n";
    EXPECT_NE(devctl->Out().find(expected), std::string::npos) << devctl->Out();

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Err();
    EXPECT_TRUE(devctl->WaitFor("closed DEFL1 code=1000 reason=\"shutdown\"")) << devctl->Out();
  }
}

}  // namespace

#endif  // DEVCTL_BIN
