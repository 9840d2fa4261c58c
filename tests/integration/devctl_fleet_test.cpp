// The local controller holding many devices at once: a small WebSocket
// client in this process opens a couple of hundred mutually authenticated
// sessions to the real devctl binary and enrols a batch over EST, and the
// quiet summary, the targeted commands and their replies are checked
// against what the client saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using namespace std::chrono_literals;
using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::itest::ReadFile;
using strandel::itest::SplitLines;
using strandel::testing::TempDir;

constexpr int kSessions = 200;
constexpr int kEnrolments = 20;
// devctl's open-file limit in the test that makes it run out.
constexpr int kDescriptorLimit = 40;

std::string DeviceId(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "FLT%04d", i);
  return buf;
}

// One simulated device's session as the agent would hold it: welcome,
// subscribe, one report after the confirmation, then reading until the
// controller closes or drops it. Everything runs on the client's io thread;
// what the test looks at is atomic.
class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
 public:
  FakeDevice(asio::io_context& ioc, ssl::context& ctx, std::string device)
      : ws_(ioc, ctx), device_(std::move(device)) {
    identifier_ = R"({"channel":"WapChannel","device_id":")" + device_ + R"("})";
  }

  void Start(const tcp::endpoint& ep) {
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail("connect: " + ec.message());
      self->ws_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
        if (ec2) return self->Fail("TLS: " + ec2.message());
        websocket::stream_base::timeout t{};
        t.handshake_timeout = 20s;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        self->ws_.set_option(t);
        self->ws_.async_handshake("127.0.0.1", "/cable", [self](beast::error_code ec3) {
          if (ec3) return self->Fail("upgrade: " + ec3.message());
          self->Read();
        });
      });
    });
  }

  const std::string& Device() const { return device_; }
  bool Subscribed() const { return subscribed_; }
  int PushStates() const { return pushStates_; }
  int CloseCode() const { return closeCode_; }  // -1: open; 0: ended without a close frame
  std::string Error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Fail(const std::string& what) {
    std::lock_guard lock(mu_);
    error_ = what;
  }

  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closeCode_ = ec == websocket::error::closed ? static_cast<int>(self->ws_.reason().code) : 0;
        return;
      }
      const std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->OnFrame(text);
      self->Read();
    });
  }

  void OnFrame(const std::string& text) {
    if (text.find(R"("type":"welcome")") != std::string::npos) {
      return Send(R"({"command":"subscribe","identifier":)" + Quote(identifier_) + "}");
    }
    if (text.find(R"("type":"confirm_subscription")") != std::string::npos) {
      subscribed_ = true;
      const std::string data = R"({"action":"heartbeat","serial":")" + device_ + R"("})";
      return Send(R"({"command":"message","identifier":)" + Quote(identifier_) + R"(,"data":)" + Quote(data) +
                  "}");
    }
    if (text.find(R"("type":"push_state")") != std::string::npos) ++pushStates_;
  }

  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  void Send(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) WriteNext();
  }
  void WriteNext() {
    if (outbox_.empty()) return;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->outbox_.pop_front();
      if (ec) return self->outbox_.clear();
      self->WriteNext();
    });
  }

  // No deadlines of their own: the test waits with its own and stops the io
  // context at the end.
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
  std::string device_;
  std::string identifier_;
  beast::flat_buffer buf_;
  std::deque<std::string> outbox_;
  std::atomic<bool> subscribed_{false};
  std::atomic<int> pushStates_{0};
  std::atomic<int> closeCode_{-1};
  mutable std::mutex mu_;
  std::string error_;
};

// One EST simpleenroll request from a device without a certificate yet;
// Status() is the HTTP answer (0 until it came).
class Enrolment : public std::enable_shared_from_this<Enrolment> {
 public:
  Enrolment(asio::io_context& ioc, ssl::context& ctx, std::string body) : stream_(ioc, ctx) {
    req_.method(http::verb::post);
    req_.target("/.well-known/est/simpleenroll");
    req_.version(11);
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::content_type, "application/pkcs10");
    req_.set("Content-Transfer-Encoding", "base64");
    req_.keep_alive(false);
    req_.body() = std::move(body);
    req_.prepare_payload();
  }

  void Start(const tcp::endpoint& ep) {
    beast::get_lowest_layer(stream_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
        if (ec2) return;
        http::async_write(self->stream_, self->req_, [self](beast::error_code ec3, size_t) {
          if (ec3) return;
          http::async_read(self->stream_, self->buf_, self->res_, [self](beast::error_code ec4, size_t) {
            if (!ec4) self->status_ = static_cast<int>(self->res_.result_int());
          });
        });
      });
    });
  }
  int Status() const { return status_; }

 private:
  beast::ssl_stream<tcp::socket> stream_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buf_;
  std::atomic<int> status_{0};
};

// Each summary line's figures, in the order devctl prints them.
struct Summary {
  unsigned long long connected = 0, subscribed = 0, opened = 0, closed = 0, dropped = 0;
  double frames = 0, kib = 0;
  unsigned long long enrolled = 0, enrolErrors = 0, errors = 0;
};

std::vector<Summary> Summaries(const std::string& out) {
  std::vector<Summary> all;
  for (const auto& line : SplitLines(out)) {
    Summary s;
    if (std::sscanf(line.c_str(),
                    "devctl: %llu connected, %llu subscribed, +%llu sessions, %llu closed, %llu dropped; "
                    "received %lf frames/s, %lf KiB/s; %llu enrolled, %llu enrol errors, %llu errors",
                    &s.connected, &s.subscribed, &s.opened, &s.closed, &s.dropped, &s.frames, &s.kib,
                    &s.enrolled, &s.enrolErrors, &s.errors) == 10) {
      all.push_back(s);
    }
  }
  return all;
}

class DevctlFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devctl_ =
        std::make_unique<Proc>(std::vector<std::string>{DEVCTL_BIN, "--state-dir", work_.Join("state"),
                                                        "--port", "0", "--quiet", "--summary-ms", "200"},
                               work_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:", 20s)) << devctl_->Err();
    port_ = static_cast<unsigned short>(strandel::itest::DevctlPort(*devctl_));
    ASSERT_NE(port_, 0);
    const std::string certs = work_.Join("certs");
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(work_.Join("state"), certs, "FLEETCLIENT"));

    deviceTls_.load_verify_file(certs + "/ca.pem");
    deviceTls_.set_verify_mode(ssl::verify_peer);
    deviceTls_.use_certificate_chain_file(certs + "/cert.pem");
    deviceTls_.use_private_key_file(certs + "/key.pem", ssl::context::pem);
    enrolTls_.load_verify_file(certs + "/ca.pem");
    enrolTls_.set_verify_mode(ssl::verify_peer);
    // The request's PEM body is the base64 of its DER, as EST sends it.
    std::string csr;
    for (const auto& line : SplitLines(ReadFile(certs + "/req.csr"))) {
      if (line.rfind("-----", 0) != 0) csr += line + "\r\n";
    }
    ASSERT_FALSE(csr.empty());
    csrBase64_ = csr;
  }

  void TearDown() override {
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  // Waits for a summary line that satisfies pred; returns all lines so far.
  template <typename Pred>
  bool WaitForSummary(Pred pred, std::chrono::milliseconds limit = 20s) {
    return strandel::testing::WaitUntil(limit, [&] {
      const auto summaries = Summaries(devctl_->Out());
      return std::any_of(summaries.begin(), summaries.end(), pred);
    });
  }

  TempDir work_;
  std::unique_ptr<Proc> devctl_;
  unsigned short port_ = 0;
  // Before the io context: its pending handlers own streams made from them.
  ssl::context deviceTls_{ssl::context::tls_client};
  ssl::context enrolTls_{ssl::context::tls_client};
  asio::io_context ioc_{1};
  std::string csrBase64_;
  std::thread io_;
};

TEST_F(DevctlFleetTest, HoldsManySessionsAndAddressesThemByPrefix) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
  std::vector<std::shared_ptr<FakeDevice>> devices;
  for (int i = 0; i < kSessions; ++i) {
    devices.push_back(std::make_shared<FakeDevice>(ioc_, deviceTls_, DeviceId(i)));
    devices.back()->Start(ep);
  }
  std::vector<std::shared_ptr<Enrolment>> enrolments;
  for (int i = 0; i < kEnrolments; ++i) {
    enrolments.push_back(std::make_shared<Enrolment>(ioc_, enrolTls_, csrBase64_));
    enrolments.back()->Start(ep);
  }
  auto bad = std::make_shared<Enrolment>(ioc_, enrolTls_, "not a certificate request");
  bad->Start(ep);
  io_ = std::thread([this] { ioc_.run(); });

  ASSERT_TRUE(WaitForSummary([](const Summary& s) {
    return s.connected == kSessions && s.subscribed == kSessions && s.enrolled == kEnrolments;
  })) << devctl_->Out()
      << devctl_->Err();
  // devctl counts a subscription when it sends the confirmation and an
  // enrolment when it answers; each reaches its client a moment later, on a
  // loaded machine some hundred milliseconds later.
  strandel::testing::WaitUntil(10s, [&] {
    return std::all_of(devices.begin(), devices.end(), [](const auto& d) { return d->Subscribed(); }) &&
           std::all_of(enrolments.begin(), enrolments.end(), [](const auto& e) { return e->Status() != 0; });
  });
  for (const auto& d : devices) {
    EXPECT_TRUE(d->Subscribed()) << d->Device() << ": " << d->Error();
  }
  for (const auto& e : enrolments) {
    EXPECT_EQ(e->Status(), 200);
  }
  // The bad request may be answered a little after the good ones.
  ASSERT_TRUE(WaitForSummary([](const Summary& s) { return s.enrolErrors == 1; })) << devctl_->Out();
  strandel::testing::WaitUntil(10s, [&bad] { return bad->Status() != 0; });
  EXPECT_EQ(bad->Status(), 400);
  // Every subscribe and report frame is counted; they show as a rate, so
  // only their presence is certain.
  ASSERT_TRUE(WaitForSummary([](const Summary& s) { return s.frames > 0 && s.kib > 0; })) << devctl_->Out();

  // Commands by prefix, by exact id and to no one; each reply names how
  // many sessions it reached.
  struct Step {
    const char* command;
    const char* reply;
  };
  const std::vector<Step> steps = {
      {R"(push_state FLT001* {"fleet":true})", "push_state FLT001*: 10 sessions addressed"},
      {"close FLT01* 1000 bye", "close FLT01*: 100 sessions addressed"},
      {"drop FLT0000", "drop FLT0000: 1 session addressed"},
      {"drop NOPE*", "error: no session for NOPE*"},
      {"shell FLT2* 1234 uptime", "error: no session for FLT2*"},
      {"drop FLT*00", "error: bad target FLT*00: '*' only at the end"},
  };
  for (const auto& step : steps) {
    devctl_->Send(step.command);
    EXPECT_TRUE(devctl_->WaitFor(std::string(step.reply) + "\n", 10s)) << step.command << "\n"
                                                                       << devctl_->Out();
  }
  // 200 - 100 closed - 1 dropped.
  ASSERT_TRUE(WaitForSummary([](const Summary& s) { return s.connected == 99 && s.subscribed == 99; }))
      << devctl_->Out();

  // Wait for the ends and the pushes to reach the devices, not only for
  // devctl to have sent them.
  strandel::testing::WaitUntil(10s, [&devices] {
    int ended = 0, pushed = 0;
    for (const auto& d : devices) {
      ended += d->CloseCode() >= 0 ? 1 : 0;
      pushed += d->PushStates();
    }
    return ended >= 101 && pushed >= 10;
  });
  for (int i = 0; i < kSessions; ++i) {
    const auto& d = *devices[static_cast<size_t>(i)];
    const int expectedClose = i == 0 ? 0 : (i >= 100 ? 1000 : -1);
    EXPECT_EQ(d.CloseCode(), expectedClose) << d.Device();
    EXPECT_EQ(d.PushStates(), i >= 10 && i < 20 ? 1 : 0) << d.Device();
  }

  // The session listing answers in quiet mode too, for the matching ones.
  devctl_->Send("sessions FLT005*");
  ASSERT_TRUE(devctl_->WaitFor("sessions FLT005*: 10 sessions addressed\n", 10s)) << devctl_->Out();
  EXPECT_EQ(Count(devctl_->Out(), " device=FLT005"), 10u) << devctl_->Out();

  // The differences over all lines add up to what happened, and nothing
  // went wrong on the way.
  const std::string out = devctl_->Out();
  unsigned long long opened = 0, closed = 0, dropped = 0;
  for (const auto& s : Summaries(out)) {
    opened += s.opened;
    closed += s.closed;
    dropped += s.dropped;
    EXPECT_EQ(s.errors, 0u);
  }
  EXPECT_EQ(opened, static_cast<unsigned long long>(kSessions)) << out;
  EXPECT_EQ(closed, 100u) << out;
  EXPECT_EQ(dropped, 1u) << out;

  // No line per device or frame: only the start line, summaries and replies.
  for (const auto& line : SplitLines(out)) {
    const bool expected = line.rfind("devctl listening on ", 0) == 0 || line.rfind("devctl: ", 0) == 0 ||
                          line.rfind("session ", 0) == 0 || line.find(" addressed") != std::string::npos ||
                          line.rfind("error: ", 0) == 0;
    EXPECT_TRUE(expected) << "unexpected line in quiet mode: " << line;
  }
  // Nor does the log carry a line per certificate issued.
  EXPECT_EQ(Count(devctl_->Err(), "issued a client certificate"), 0u) << devctl_->Err();
}

// Out of descriptors, devctl says so once and leaves further connections in
// the listen backlog; as sessions end it takes them in again.
TEST(DevctlDescriptorsTest, RunningOutIsReportedOnceAndWaitingConnectionsGetIn) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with this build reject
  // Boost.System's error category when devctl words the failed accept
  // (a vptr check across the library's header-only categories), which ends
  // devctl; the plain and thread-sanitizer builds run the test.
  GTEST_SKIP() << "not under the address sanitizer build";
#endif
  TempDir work;
  const std::string state = work.Join("state");
  // The shell lowers both limits, so devctl cannot raise its own past them.
  Proc devctl({"/bin/sh", "-c",
               "ulimit -n " + std::to_string(kDescriptorLimit) + " && exec " + DEVCTL_BIN + " --state-dir " +
                   state + " --port 0 --quiet --summary-ms 200"},
              work.Path(), {}, true);
  ASSERT_TRUE(devctl.WaitFor("devctl listening on https://127.0.0.1:", 20s)) << devctl.Err();
  EXPECT_EQ(Count(devctl.Err(), "devctl: the open-file limit of " + std::to_string(kDescriptorLimit) +
                                    " is short of the 10064 a fleet of 10000 sessions needs"),
            1u)
      << devctl.Err();
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(strandel::itest::DevctlPort(devctl)));
  const std::string certs = work.Join("certs");
  ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(state, certs, "FDCLIENT"));

  // More bare connections than devctl has descriptors: it takes what it can
  // (each waits for a TLS handshake), the rest wait in the backlog.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 2 * kDescriptorLimit; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(ioc));
    beast::error_code ec;
    idle.back()->connect(ep, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  ASSERT_TRUE(devctl.WaitFor("devctl: cannot accept connections: Too many open files (open-file limit " +
                                 std::to_string(kDescriptorLimit) + "); they wait until sessions end",
                             20s, true))
      << devctl.Err();

  // A device queued behind them gets in once they have gone.
  ssl::context tls{ssl::context::tls_client};
  tls.load_verify_file(certs + "/ca.pem");
  tls.set_verify_mode(ssl::verify_peer);
  tls.use_certificate_chain_file(certs + "/cert.pem");
  tls.use_private_key_file(certs + "/key.pem", ssl::context::pem);
  auto device = std::make_shared<FakeDevice>(ioc, tls, "FDDEVICE");
  device->Start(ep);
  std::thread io([&ioc] { ioc.run(); });
  // Posted to the io thread, which owns the sockets from here on.
  asio::post(ioc, [&idle] { idle.clear(); });
  const bool subscribed = strandel::testing::WaitUntil(20s, [&device] { return device->Subscribed(); });
  ioc.stop();
  io.join();
  EXPECT_TRUE(subscribed) << device->Error() << "\n" << devctl.Out() << devctl.Err();
  EXPECT_EQ(Count(devctl.Err(), "cannot accept connections"), 1u) << devctl.Err();
}

}  // namespace

#endif  // DEVCTL_BIN
