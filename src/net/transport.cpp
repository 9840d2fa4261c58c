#include "net/transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <cstring>

namespace strandel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Plaintext gathered into one write at most: a WebSocket frame's header and
// its piece of payload leave as one record instead of two.
constexpr std::size_t kGatherBytes = 16 * 1024;

}  // namespace

// The BIO under the TLS connection: reads come straight from the socket
// (non-blocking; "try again" when it has nothing), writes are collected in
// the transport and handed to the socket by Asio once the TLS call returns,
// so no write ever waits inside OpenSSL and no buffer outlives its write.
int Transport::BioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  Transport* t = static_cast<Transport*>(BIO_get_data(bio));
  if (t->prefetchStart_ < t->prefetchEnd_) {
    const std::size_t n = std::min(static_cast<std::size_t>(size), t->prefetchEnd_ - t->prefetchStart_);
    std::memcpy(out, t->prefetch_ + t->prefetchStart_, n);
    t->prefetchStart_ += n;
    if (t->prefetchStart_ == t->prefetchEnd_) t->prefetchStart_ = t->prefetchEnd_ = 0;
    return static_cast<int>(n);
  }
  const ssize_t n = ::recv(t->socket_.native_handle(), out, static_cast<std::size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

int Transport::BioWrite(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  static_cast<Transport*>(BIO_get_data(bio))->out_.append(in, static_cast<std::size_t>(size));
  return size;
}

long Transport::BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO* Transport::NewBio() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "strandel socket");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, &Transport::BioRead);
    BIO_meth_set_write(m, &Transport::BioWrite);
    BIO_meth_set_ctrl(m, &Transport::BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  if (kMethod == nullptr) return nullptr;
  BIO* bio = BIO_new(kMethod);
  if (bio != nullptr) BIO_set_data(bio, this);
  return bio;
}

Transport::Transport(const executor_type& executor, asio::ssl::context& tls) : socket_(executor) {
  ssl_ = SSL_new(tls.native_handle());
  BIO* bio = ssl_ != nullptr ? NewBio() : nullptr;
  if (bio == nullptr) {
    const error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (ssl_ != nullptr) SSL_free(ssl_);
    throw boost::system::system_error(ec, "TLS connection");
  }
  SSL_set_bio(ssl_, bio, bio);
  // A read takes what the socket holds, up to a whole record and more, in
  // one call instead of a record's header and body apart.
  SSL_set_read_ahead(ssl_, 1);
  // OpenSSL keeps no record buffer between records; a write never comes
  // back half done (the BIO takes every byte).
  SSL_set_mode(
      ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  writeBuffers_.reserve(kMaxWriteBuffers);
}

Transport::~Transport() { SSL_free(ssl_); }

void Transport::AsyncConnect(const std::vector<tcp::endpoint>& endpoints, Handler handler) {
  asio::async_connect(Socket(), endpoints,
                      [h = std::move(handler)](boost::system::error_code ec, const tcp::endpoint&) mutable {
                        std::move(h)(ec);
                      });
}

// ---- outcomes ---------------------------------------------------------------

// The same error codes as Asio's TLS stream gives: OpenSSL's errors in the
// SSL category, the socket's own errors as they are, the end of the stream
// without the peer's close_notify as stream_truncated, with it as eof.
Transport::Outcome Transport::OutcomeOf(int ret, int sysError) const {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_WANT_READ:
      return {Want::kRead, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Want::kNothing, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      if (e != 0) return {Want::kNothing, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
      if (sysError != 0) return {Want::kNothing, error_code(sysError, boost::system::system_category())};
      return {Want::kNothing, asio::ssl::error::stream_truncated};
    }
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Want::kNothing, asio::ssl::error::stream_truncated};
      }
      return {Want::kNothing, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
    }
    default:
      // WANT_WRITE cannot come from this BIO; anything else is a failure.
      return {Want::kNothing, asio::ssl::error::unspecified_system_error};
  }
}

template <class F>
Transport::Outcome Transport::Call(F f) {
  ERR_clear_error();
  errno = 0;
  const int ret = f();
  const int sysError = errno;
  return OutcomeOf(ret, sysError);
}

// ---- the socket side --------------------------------------------------------

template <class H, class... Args>
void Transport::Complete(H handler, bool initiating, Args... args) {
  if (!initiating) return std::move(handler)(args...);
  // Never from inside the initiating call, as with every Asio operation.
  auto ex = asio::get_associated_executor(handler, socket_.get_executor());
  asio::post(socket_.get_executor(),
             asio::bind_executor(ex, [h = std::move(handler), args...]() mutable { std::move(h)(args...); }));
}

// Waits for input for the operation whose handler this is, then runs
// `retry(handler)` on the handler's executor (the connection's strand), or
// `fail(handler, ec)` when the socket was closed meanwhile. The wait is a
// receive into the prefetch buffer rather than a readiness wait: Asio tries
// it at once unless the last one found the socket drained, and again after
// every readiness change, so no change slips by unseen between OpenSSL's
// "try again" and the wait (a plain wait on an edge-triggered reactor with
// several io threads could miss one). What it received goes to OpenSSL
// first; anything else it met (the end of the stream, an error) OpenSSL
// meets again on its own read and reports.
template <class H, class Retry, class Fail>
void Transport::WhenReadable(H handler, Retry retry, Fail fail) {
  auto ex = asio::get_associated_executor(handler, socket_.get_executor());
  if (prefetchStart_ < prefetchEnd_) {
    // Input is here already (OpenSSL stopped short of it).
    return asio::post(socket_.get_executor(),
                      asio::bind_executor(ex, [h = std::move(handler), retry = std::move(retry)]() mutable {
                        retry(std::move(h));
                      }));
  }
  socket_.async_receive(
      asio::buffer(prefetch_, kPrefetchBytes),
      asio::bind_executor(ex, [this, h = std::move(handler), retry = std::move(retry),
                               fail = std::move(fail)](error_code ec, std::size_t n) mutable {
        prefetchStart_ = 0;
        prefetchEnd_ = n;
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
          return fail(std::move(h), ec);
        retry(std::move(h));
      }));
}

// Hands what OpenSSL wrote to the socket; `next` runs once it left (or the
// socket failed), never inside this call.
void Transport::Flush(Handler next) {
  if (out_.empty() && !sending_) return Complete(std::move(next), true, error_code());
  if (sending_) {
    // The write under way takes these bytes along and then tells us.
    flushWaiters_.push_back(std::move(next));
    return;
  }
  sending_ = true;
  inFlight_.swap(out_);
  out_.clear();
  auto ex = asio::get_associated_executor(next, socket_.get_executor());
  asio::async_write(
      socket_, asio::buffer(inFlight_),
      asio::bind_executor(ex, [this, next = std::move(next)](error_code ec, std::size_t) mutable {
        std::string().swap(inFlight_);
        sending_ = false;
        if (!ec && !out_.empty()) return Flush(std::move(next));
        std::vector<Handler> waiters;
        waiters.swap(flushWaiters_);
        std::move(next)(ec);
        for (Handler& w : waiters) std::move(w)(ec);
      }));
}

// flush, then `then(handler, ec)` on the handler's executor.
template <class H, class Then>
void Transport::FlushThen(H handler, Then then) {
  auto ex = asio::get_associated_executor(handler, socket_.get_executor());
  Flush(asio::bind_executor(ex, [h = std::move(handler), then = std::move(then)](error_code ec) mutable {
    then(std::move(h), ec);
  }));
}

// ---- handshake ---------------------------------------------------------------

void Transport::AsyncHandshake(Handler handler) {
  SSL_set_connect_state(ssl_);
  TryHandshake(std::move(handler), true);
}

void Transport::TryHandshake(Handler handler, bool initiating) {
  if (!socket_.is_open())
    return Complete(std::move(handler), initiating, error_code(asio::error::bad_descriptor));
  const Outcome o = Call([this] { return SSL_do_handshake(ssl_); });
  if (out_.empty() && !sending_) return AfterHandshakeStep(std::move(handler), o, initiating);
  // Our part of the exchange (or our alert) goes out before anything else.
  FlushThen(std::move(handler), [this, o](Handler h, error_code ec) {
    if (!o.ec && ec) return std::move(h)(ec);
    AfterHandshakeStep(std::move(h), o, false);
  });
}

void Transport::AfterHandshakeStep(Handler handler, const Outcome& o, bool initiating) {
  if (o.ec) return Complete(std::move(handler), initiating, o.ec);
  if (o.want == Want::kRead) {
    return WhenReadable(
        std::move(handler), [this](Handler h) { TryHandshake(std::move(h), false); },
        [](Handler h, error_code ec) { std::move(h)(ec); });
  }
  secured_ = true;
  Complete(std::move(handler), initiating, error_code());
}

// ---- reading and writing -----------------------------------------------------

void Transport::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (!secured_) return socket_.async_read_some(buffer, std::move(handler));
  if (buffer.size() != 0 && SSL_has_pending(ssl_) == 0 && prefetchStart_ == prefetchEnd_) {
    // Nothing decrypted or buffered yet: OpenSSL would only find the socket
    // empty, so the wait comes first (it reads nothing when data is there).
    return AfterRead(buffer, std::move(handler), Outcome{Want::kRead, {}}, 0, true);
  }
  TryRead(buffer, std::move(handler), true);
}

void Transport::TryRead(asio::mutable_buffer buffer, IoHandler handler, bool initiating) {
  if (buffer.size() == 0) return Complete(std::move(handler), initiating, error_code(), std::size_t{0});
  if (!socket_.is_open()) {
    return Complete(std::move(handler), initiating, error_code(asio::error::bad_descriptor), std::size_t{0});
  }
  std::size_t n = 0;
  const Outcome o = Call([&] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n); });
  if (!out_.empty() && !sending_) {
    // Reading made output (an alert, a renegotiation): it goes out first,
    // and a failure to send it is the read's outcome unless the read failed.
    return FlushThen(std::move(handler), [this, buffer, o, n](IoHandler h, error_code ec) {
      Outcome after = o;
      if (!after.ec && after.want != Want::kRead) after.ec = ec;
      AfterRead(buffer, std::move(h), after, n, false);
    });
  }
  AfterRead(buffer, std::move(handler), o, n, initiating);
}

void Transport::AfterRead(asio::mutable_buffer buffer, IoHandler handler, const Outcome& o, std::size_t n,
                          bool initiating) {
  if (o.want == Want::kRead) {
    return WhenReadable(
        std::move(handler), [this, buffer](IoHandler h) { TryRead(buffer, std::move(h), false); },
        [](IoHandler h, error_code ec) { std::move(h)(ec, std::size_t{0}); });
  }
  Complete(std::move(handler), initiating, o.ec, o.ec ? std::size_t{0} : n);
}

void Transport::WriteSome(IoHandler handler) {
  if (!secured_) return socket_.async_write_some(writeBuffers_, std::move(handler));
  if (!socket_.is_open()) {
    return Complete(std::move(handler), true, error_code(asio::error::bad_descriptor), std::size_t{0});
  }
  std::string plain;
  for (const asio::const_buffer& b : writeBuffers_) {
    const std::size_t take = std::min(b.size(), kGatherBytes - plain.size());
    plain.append(static_cast<const char*>(b.data()), take);
    if (plain.size() == kGatherBytes) break;
  }
  if (plain.empty()) return Complete(std::move(handler), true, error_code(), std::size_t{0});
  std::size_t n = 0;
  const Outcome o = Call([&] { return SSL_write_ex(ssl_, plain.data(), plain.size(), &n); });
  const error_code failed =
      o.ec ? o.ec
           : (o.want != Want::kNothing ? error_code(asio::ssl::error::unspecified_system_error)
                                       : error_code());
  // The plaintext counts as written once its records left (an alert from a
  // failed write goes out too).
  FlushThen(std::move(handler), [n, failed](IoHandler h, error_code ec) {
    if (failed) return std::move(h)(failed, std::size_t{0});
    std::move(h)(ec, ec ? std::size_t{0} : n);
  });
}

// ---- closing -----------------------------------------------------------------

void Transport::AsyncTeardown(boost::beast::role_type role, Handler handler) {
  if (!secured_) {
    // Beast posts parts of the teardown through the handler's executor,
    // which an erased handler's executor cannot do (blocking.never), so the
    // erased handler rides inside one with the socket's executor. Both are
    // on the connection's one io thread.
    auto done = [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); };
    return boost::beast::websocket::async_teardown(role, Socket(), std::move(done));
  }
  // Our close_notify, the peer's, then the TCP teardown (as Beast's TLS
  // teardown does); the first error is the one reported.
  TryShutdown(std::move(handler), role, true);
}

void Transport::TryShutdown(Handler handler, boost::beast::role_type role, bool initiating) {
  if (!socket_.is_open())
    return Complete(std::move(handler), initiating, error_code(asio::error::bad_descriptor));
  const Outcome o = Call([this] {
    int r = SSL_shutdown(ssl_);
    if (r == 0) r = SSL_shutdown(ssl_);
    return r;
  });
  // Our close_notify goes out first (flush never completes in this call).
  FlushThen(std::move(handler), [this, role, o](Handler h, error_code flushed) {
    if (o.ec || flushed || o.want != Want::kRead)
      return FinishTeardown(std::move(h), role, o.ec ? o.ec : flushed);
    WhenReadable(
        std::move(h), [this, role](Handler h2) { TryShutdown(std::move(h2), role, false); },
        [this, role](Handler h2, error_code ec) { FinishTeardown(std::move(h2), role, ec); });
  });
}

void Transport::FinishTeardown(Handler handler, boost::beast::role_type role, error_code shutdownError) {
  auto done = [h = std::move(handler), shutdownError](boost::system::error_code ec) mutable {
    std::move(h)(shutdownError ? shutdownError : ec);
  };
  boost::beast::websocket::async_teardown(role, socket_, std::move(done));
}

void Transport::Abort() {
  boost::system::error_code ignored;
  if (Socket().is_open()) {
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }
}

void beast_close_socket(Transport& transport) {
  boost::system::error_code ignored;
  transport.Socket().close(ignored);
}

}  // namespace strandel::net
