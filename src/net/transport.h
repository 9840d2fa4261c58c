#pragma once

// A TCP connection that may carry TLS, as one stream type with non-template
// read and write calls. Beast's WebSocket and HTTP algorithms are templates
// over the stream and over every completion handler they are given; run
// straight over ssl_stream<tcp_stream>, each of their operations brought its
// own copy of the TLS and TCP read/write machinery (most of the agent's
// code size on MIPS). Over a Transport they all meet the same two erased
// calls, so that machinery exists once.
//
// TLS runs on the socket itself: OpenSSL reads and writes the non-blocking
// descriptor, and the stream waits for it to become readable or writable
// when OpenSSL asks. Asio's own TLS stream keeps two 17 KiB buffers and a
// memory BIO pair of two more for every connection, whether idle or not;
// here an idle connection holds no buffer (OpenSSL releases its own
// between records), which is most of a fleet device's memory.
//
// The stream starts as plain TCP (an HTTP proxy's CONNECT exchange runs on
// it); a successful AsyncHandshake switches reads and writes to TLS.
// One read and one write may be outstanding at a time, as with any Asio
// stream. Include it only from .cpp files in src/net: it pulls in Asio.

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace strandel::net {

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Transport(const executor_type& executor, boost::asio::ssl::context& tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  SSL* native_handle() { return ssl_; }
  bool Secured() const { return secured_; }

  // Tries the addresses in turn, as asio::async_connect does.
  void AsyncConnect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints, Handler handler);
  // TLS client handshake; on success the stream carries TLS from then on.
  void AsyncHandshake(Handler handler);
  // The WebSocket closing step: TLS close_notify (when secured), then the
  // TCP teardown for `role`.
  void AsyncTeardown(boost::beast::role_type role, Handler handler);
  // Closes the socket at once; pending operations complete with errors.
  void Abort();

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    // A read may fill less than asked, so the first non-empty buffer is
    // enough (TLS reads never use more than that anyway).
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h, boost::asio::mutable_buffer b) { ReadSome(b, std::move(h)); }, handler, first);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    // The pieces are kept in a member (one write at a time), so a steady
    // session reuses its storage instead of allocating per write.
    writeBuffers_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (writeBuffers_.size() == kMaxWriteBuffers) break;
      if (boost::asio::const_buffer(*it).size() != 0) writeBuffers_.emplace_back(*it);
    }
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler h) { WriteSome(std::move(h)); }, handler);
  }

 private:
  // A write may send less than asked; later pieces go in the next call.
  static constexpr std::size_t kMaxWriteBuffers = 16;

  // What a TLS call left to do: nothing (done, or failed with ec), or the
  // same call again once the socket has something to read.
  enum class Want { kNothing, kRead };
  struct Outcome {
    Want want = Want::kNothing;
    boost::system::error_code ec;
  };
  // The outcome of an OpenSSL call that returned `ret` with errno `sysError`.
  Outcome OutcomeOf(int ret, int sysError) const;
  template <class F>
  Outcome Call(F f);

  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler);
  void WriteSome(IoHandler handler);
  void TryHandshake(Handler handler, bool initiating);
  void AfterHandshakeStep(Handler handler, const Outcome& o, bool initiating);
  void TryRead(boost::asio::mutable_buffer buffer, IoHandler handler, bool initiating);
  void AfterRead(boost::asio::mutable_buffer buffer, IoHandler handler, const Outcome& o, std::size_t n,
                 bool initiating);
  void TryShutdown(Handler handler, boost::beast::role_type role, bool initiating);
  void FinishTeardown(Handler handler, boost::beast::role_type role, boost::system::error_code shutdownError);
  template <class H, class Retry, class Fail>
  void WhenReadable(H handler, Retry retry, Fail fail);
  void Flush(Handler next);
  template <class H, class Then>
  void FlushThen(H handler, Then then);
  // Calls the handler, posted when still inside the initiating call.
  template <class H, class... Args>
  void Complete(H handler, bool initiating, Args... args);

  // The BIO OpenSSL reads and writes through.
  BIO* NewBio();
  static int BioRead(BIO* bio, char* out, int size);
  static int BioWrite(BIO* bio, const char* in, int size);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<boost::asio::const_buffer> writeBuffers_;
  // Records OpenSSL wrote that wait for the socket, and those with it now;
  // both are empty (and hold no memory) on an idle connection.
  std::string out_;
  std::string inFlight_;
  bool sending_ = false;
  // Whoever waits for the records already with the socket.
  std::vector<Handler> flushWaiters_;
  // What the wait for input received, for OpenSSL's next read: a whole
  // small record (a ping) then needs no further system call, and a read
  // that found the socket drained tells Asio to wait for the next event
  // rather than try first.
  static constexpr std::size_t kPrefetchBytes = 256;
  char prefetch_[kPrefetchBytes];
  std::size_t prefetchStart_ = 0;
  std::size_t prefetchEnd_ = 0;
  bool secured_ = false;
};

// Hooks Beast's WebSocket stream looks up for its next layer.
void beast_close_socket(Transport& transport);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Transport& transport, TeardownHandler&& handler) {
  transport.AsyncTeardown(role, Transport::Handler(std::forward<TeardownHandler>(handler)));
}

}  // namespace strandel::net
