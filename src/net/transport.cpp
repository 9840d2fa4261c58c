#include "net/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace strandel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Transport::Transport(const executor_type& executor, asio::ssl::context& tls) : tls_(executor, tls) {
  writeBuffers_.reserve(kMaxWriteBuffers);
}

void Transport::AsyncConnect(const std::vector<tcp::endpoint>& endpoints, Handler handler) {
  asio::async_connect(socket(), endpoints,
                      [h = std::move(handler)](boost::system::error_code ec, const tcp::endpoint&) mutable {
                        std::move(h)(ec);
                      });
}

void Transport::AsyncHandshake(Handler handler) {
  tls_.async_handshake(asio::ssl::stream_base::client, [this, h = std::move(handler)](boost::system::error_code ec) mutable {
    if (!ec) secured_ = true;
    std::move(h)(ec);
  });
}

void Transport::AsyncTeardown(boost::beast::role_type role, Handler handler) {
  // Beast posts parts of the teardown through the handler's executor, which
  // an erased handler's executor cannot do (blocking.never), so the erased
  // handler rides inside one with the socket's executor. Both are on the
  // connection's one io thread.
  auto done = [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); };
  if (secured_) {
    boost::beast::async_teardown(role, tls_, std::move(done));
  } else {
    boost::beast::websocket::async_teardown(role, socket(), std::move(done));
  }
}

void Transport::Abort() {
  boost::system::error_code ignored;
  if (socket().is_open()) {
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
}

void Transport::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (secured_) {
    tls_.async_read_some(buffer, std::move(handler));
  } else {
    socket().async_read_some(buffer, std::move(handler));
  }
}

void Transport::WriteSome(IoHandler handler) {
  if (secured_) {
    tls_.async_write_some(writeBuffers_, std::move(handler));
  } else {
    socket().async_write_some(writeBuffers_, std::move(handler));
  }
}

void beast_close_socket(Transport& transport) {
  boost::system::error_code ignored;
  transport.socket().close(ignored);
}

}  // namespace strandel::net
