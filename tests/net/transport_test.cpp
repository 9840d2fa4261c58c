#include "net/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devctl/ca.h"
#include "net/tls_native.h"
#include "net/tls_peer.h"
#include "testutil/testutil.h"

namespace strandel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A plain (not yet secured) Transport connected to a loopback peer socket.
// Beast's algorithms hand the stream buffer sequences of any shape; these
// tests check that every byte of such sequences crosses in order.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::vector<tcp::endpoint> endpoints{acceptor.local_endpoint()};
    boost::system::error_code connectError = asio::error::would_block;
    transport_.AsyncConnect(endpoints, [&](boost::system::error_code ec) { connectError = ec; });
    acceptor.accept(peer_);
    ioc_.run();
    ioc_.restart();
    ASSERT_FALSE(connectError) << connectError.message();
    ASSERT_FALSE(transport_.Secured());
  }

  asio::io_context ioc_{1};
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  Transport transport_{ioc_.get_executor(), tls_};
  tcp::socket peer_{ioc_};
};

struct Pieces {
  const char* name;
  std::vector<std::string> parts;
};

class TransportWriteTest : public TransportTest, public ::testing::WithParamInterface<Pieces> {};

TEST_P(TransportWriteTest, WholeSequenceArrivesInOrder) {
  const auto& parts = GetParam().parts;
  std::vector<asio::const_buffer> buffers;
  std::string expected;
  for (const auto& p : parts) {
    buffers.emplace_back(p.data(), p.size());
    expected += p;
  }

  // The peer reads alongside, so a write larger than the socket buffers
  // cannot stall.
  std::string got(expected.size(), '\0');
  std::thread reader([&] {
    boost::system::error_code ignored;
    asio::read(peer_, asio::buffer(got), ignored);
  });
  boost::system::error_code writeError = asio::error::would_block;
  size_t written = 0;
  asio::async_write(transport_, buffers, [&](boost::system::error_code ec, size_t n) {
    writeError = ec;
    written = n;
    // Unblocks the reader if the write ended early.
    if (ec) transport_.Abort();
  });
  ioc_.run();
  reader.join();
  ASSERT_FALSE(writeError) << writeError.message();
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(got, expected);
}

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("<" + std::to_string(i) + ">");
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sequences, TransportWriteTest,
                         ::testing::Values(Pieces{"one_piece", {"hello"}},
                                           // More pieces than one write takes: the rest must go
                                           // in later writes, not be dropped.
                                           Pieces{"many_pieces", Numbered(40)},
                                           Pieces{"empty_pieces_between", {"", "a", "", "", "b", ""}},
                                           Pieces{"large_after_small",
                                                  {"hdr", std::string(300000, 'z'), "tail"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, ReadFillsPastAnEmptyFirstBuffer) {
  const std::string sent = "payload";
  asio::write(peer_, asio::buffer(sent));

  std::string got(sent.size(), '\0');
  std::vector<asio::mutable_buffer> buffers{asio::mutable_buffer(), asio::buffer(got)};
  boost::system::error_code readError = asio::error::would_block;
  asio::async_read(transport_, buffers, [&](boost::system::error_code ec, size_t) { readError = ec; });
  ioc_.run();
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_EQ(got, sent);
}

TEST_F(TransportTest, AbortFailsAPendingRead) {
  char byte = 0;
  boost::system::error_code readError;
  bool done = false;
  transport_.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
    readError = ec;
    done = true;
  });
  ioc_.poll();
  ASSERT_FALSE(done);
  transport_.Abort();
  ioc_.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(readError);
}

// ---- secured ------------------------------------------------------------------

// A Transport that completed its TLS handshake with a loopback peer (Asio's
// own TLS stream, served from a thread of its own), driven by an io context
// with several threads as a fleet's shared pool is.
class SecuredTransportTest : public ::testing::Test {
 protected:
  // What the peer does once the handshake is done.
  using PeerScript = std::function<void(asio::ssl::stream<tcp::socket>&)>;

  void Start(PeerScript script) {
    auto ca = devctl::CertAuthority::LoadOrCreate(dir_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().Message();
    auto pair = ca->IssueServerCert({"localhost"});
    ASSERT_TRUE(pair) << pair.error().Message();
    serverTls_.use_certificate_chain(asio::buffer(pair->certPem));
    serverTls_.use_private_key(asio::buffer(pair->keyPem), asio::ssl::context::pem);
    clientTls_ = testing::TrustingOnly(ca->CertPem());
    transport_ = std::make_unique<Transport>(strand_, AsioContext(*clientTls_));

    tcp::acceptor acceptor(peerIoc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::vector<tcp::endpoint> endpoints{acceptor.local_endpoint()};
    peer_ = std::thread([this, acceptor = std::move(acceptor), script = std::move(script)]() mutable {
      asio::ssl::stream<tcp::socket> s(peerIoc_, serverTls_);
      boost::system::error_code ec;
      acceptor.accept(s.next_layer(), ec);
      if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) script(s);
    });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });

    std::promise<boost::system::error_code> done;
    asio::post(strand_, [&] {
      transport_->AsyncConnect(endpoints, [&](boost::system::error_code ec) {
        if (ec) return done.set_value(ec);
        transport_->AsyncHandshake([&](boost::system::error_code ec2) { done.set_value(ec2); });
      });
    });
    const auto ec = Await(done.get_future());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(transport_->Secured());
  }

  // Waits for an outcome; a hang fails the test instead of holding it.
  template <class T>
  T Await(std::future<T> f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      asio::post(strand_, [this] { transport_->Abort(); });
      ADD_FAILURE() << "timed out";
    }
    return f.get();
  }

  void TearDown() override {
    if (transport_) asio::post(strand_, [this] { transport_->Abort(); });
    work_.reset();
    for (auto& t : threads_) t.join();
    if (peer_.joinable()) peer_.join();
  }

  testing::TempDir dir_;
  asio::io_context ioc_{3};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioc_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  std::vector<std::thread> threads_;
  asio::io_context peerIoc_{1};
  asio::ssl::context serverTls_{asio::ssl::context::tls_server};
  std::optional<TlsContext> clientTls_;
  std::unique_ptr<Transport> transport_;
  std::thread peer_;
};

// Writes larger than the socket buffers both ways at once: every read and
// write that has to wait for the socket resumes, on any of the pool's
// threads, and nothing is lost, repeated or reordered.
TEST_F(SecuredTransportTest, EchoesLargeStreamsWhileReadingAndWritingAtOnce) {
  Start([](asio::ssl::stream<tcp::socket>& s) {
    std::vector<char> buf(16 * 1024);
    boost::system::error_code ec;
    for (;;) {
      const size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(s, asio::buffer(buf.data(), n), ec);
      if (ec) return;
    }
  });
  std::string sent;
  for (int i = 0; sent.size() < 3'000'000; ++i) sent += std::to_string(i) + ",";
  std::string got(sent.size(), '\0');

  std::promise<boost::system::error_code> wrote, read;
  asio::post(strand_, [&] {
    asio::async_write(
        *transport_, asio::buffer(sent),
        asio::bind_executor(strand_, [&](boost::system::error_code ec, size_t) { wrote.set_value(ec); }));
    asio::async_read(
        *transport_, asio::buffer(got),
        asio::bind_executor(strand_, [&](boost::system::error_code ec, size_t) { read.set_value(ec); }));
  });
  const auto writeError = Await(wrote.get_future());
  const auto readError = Await(read.get_future());
  ASSERT_FALSE(writeError) << writeError.message();
  ASSERT_FALSE(readError) << readError.message();
  EXPECT_TRUE(got == sent) << "echo differs from what was sent";
}

// How the peer ends the stream decides the error a read reports, as with
// Asio's own TLS stream: "truncated" without its close_notify.
struct Ending {
  const char* name;
  bool closeNotify;
  boost::system::error_code expected;
};

class PeerEndingTest : public SecuredTransportTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PeerEndingTest, EndsAPendingReadAfterTheLastData) {
  const bool closeNotify = GetParam().closeNotify;
  Start([this, closeNotify](asio::ssl::stream<tcp::socket>& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("last words")), ec);
    if (closeNotify) {
      // Sends close_notify, then waits for the client's, which does not
      // matter here: the wait is cut short.
      s.async_shutdown([](boost::system::error_code) {});
      peerIoc_.run_for(std::chrono::milliseconds(200));
    }
    s.next_layer().close(ec);
  });
  std::string got;
  std::promise<boost::system::error_code> ended;
  std::function<void()> readMore;
  char buf[64];
  readMore = [&] {
    transport_->async_read_some(asio::buffer(buf),
                                asio::bind_executor(strand_, [&](boost::system::error_code ec, size_t n) {
                                  got.append(buf, n);
                                  if (ec) return ended.set_value(ec);
                                  readMore();
                                }));
  };
  asio::post(strand_, readMore);
  const auto ec = Await(ended.get_future());
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(ec, GetParam().expected) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(Endings, PeerEndingTest,
                         ::testing::Values(Ending{"close_notify", true, asio::error::eof},
                                           Ending{"tcp_close_only", false,
                                                  asio::ssl::error::stream_truncated}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strandel::net
