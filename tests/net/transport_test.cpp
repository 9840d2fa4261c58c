#include "net/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(
    Sequences, TransportWriteTest,
    ::testing::Values(Pieces{"one_piece", {"hello"}},
                      // More pieces than one write takes: the rest must go
                      // in later writes, not be dropped.
                      Pieces{"many_pieces", Numbered(40)},
                      Pieces{"empty_pieces_between", {"", "a", "", "", "b", ""}},
                      Pieces{"large_after_small", {"hdr", std::string(300000, 'z'), "tail"}}),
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

}  // namespace
}  // namespace strandel::net
