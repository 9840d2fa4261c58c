#include "devctl/https_server.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

#include "base/log.h"

namespace strandel::devctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxRequestBody = 1u << 20;
constexpr int kListenBacklog = 65535;
// Accepting again at once after running out of descriptors would fail at
// once, over and over, and keep the io thread busy.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Out of descriptors or kernel memory: a connection waits in the backlog
// until a session ends.
bool OutOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

std::string SerialHex(X509* cert) {
  std::string out;
  if (cert == nullptr) return out;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      out = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  return out;
}

Response MakeResponse(const Request& req, unsigned status, std::string body, const std::string& contentType) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "devctl");
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

class HttpsServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ssl::context& ctx, HttpsServer& server)
      : stream_(std::move(socket), ctx), deadline_(stream_.get_executor()), server_(server) {}

  void Start() {
    Expire(server_.options_.handshakeTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (!ec) return self->Read();
                              if (self->server_.options_.stats != nullptr)
                                ++self->server_.options_.stats->errors;
                            });
  }

  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    Expire(server_.options_.idleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->server_.Dispatch(self, self->parser_->release());
    });
  }

  void Write(Response res) {
    auto owned = std::make_shared<Response>(std::move(res));
    const bool keepAlive = owned->keep_alive();
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned, keepAlive](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (keepAlive) return self->Read();
                        self->Expire(std::chrono::seconds(5));
                        self->stream_.async_shutdown([self](beast::error_code) {});
                      });
  }

  // Hands the connection over; its deadline no longer applies.
  TlsStream Release() {
    deadline_.cancel();
    return std::move(stream_);
  }
  SSL* NativeHandle() { return stream_.native_handle(); }

 private:
  // Closes the socket when `after` passes first; the pending operation
  // then ends with an error. Holds no reference: a session nobody waits on
  // goes, and its timer with it.
  void Expire(std::chrono::steady_clock::duration after) {
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).close(ignored);
    });
  }

  TlsStream stream_;
  asio::steady_timer deadline_;
  HttpsServer& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

HttpsServer::HttpsServer(ServerOptions options)
    : options_(std::move(options)),
      ssl_(asio::ssl::context::tls_server),
      acceptor_(ioc_),
      acceptRetry_(ioc_) {}

HttpsServer::~HttpsServer() { Stop(); }

void Revocations::Add(std::string serialHex) {
  std::lock_guard lock(mu_);
  serials_.insert(std::move(serialHex));
}

bool Revocations::Contains(const std::string& serialHex) const {
  std::lock_guard lock(mu_);
  return serials_.count(serialHex) != 0;
}

void HttpsServer::Route(const std::string& path, Handler handler) {
  routes_[path] = [h = std::move(handler)](const Request& req, const std::string&) { return h(req); };
}

void HttpsServer::RouteWithPeer(const std::string& path, PeerHandler handler) {
  routes_[path] = std::move(handler);
}

void HttpsServer::DelayRoute(const std::string& path, std::chrono::milliseconds delay) {
  delays_[path] = delay;
}

void HttpsServer::OnUpgrade(UpgradeHandler handler) { upgrade_ = std::move(handler); }

base::Status HttpsServer::Start() {
  beast::error_code ec;
  SSL_CTX_set_min_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
  ssl_.use_certificate_chain(asio::buffer(options_.certPem), ec);
  if (!ec) ssl_.use_private_key(asio::buffer(options_.keyPem), asio::ssl::context::pem, ec);
  if (ec) return base::Error("server certificate: " + ec.message());
  if (!options_.clientCaPem.empty()) {
    // Ask for a client certificate and check one when sent; enrolment
    // clients have none yet, so it is not required here.
    ssl_.add_certificate_authority(asio::buffer(options_.clientCaPem), ec);
    if (ec) return base::Error("client CA: " + ec.message());
    ssl_.set_verify_mode(asio::ssl::verify_peer, ec);
    if (options_.revoked) {
      // A revoked leaf fails verification with the matching error, which
      // OpenSSL turns into the "certificate revoked" alert.
      ssl_.set_verify_callback(
          [revoked = options_.revoked](bool preverified, asio::ssl::verify_context& vc) {
            X509_STORE_CTX* ctx = vc.native_handle();
            if (!preverified || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverified;
            const std::string serial = SerialHex(X509_STORE_CTX_get_current_cert(ctx));
            if (!revoked->Contains(serial)) return true;
            base::Log().Printf("TLS: refused the revoked client certificate serial %s", serial.c_str());
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
            return false;
          },
          ec);
    }
  }

  const auto address = asio::ip::make_address(options_.address, ec);
  if (ec) return base::Error("listen address " + options_.address + ": " + ec.message());
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  // A fleet connecting at once must not find the backlog full; the kernel
  // caps this at net.core.somaxconn.
  if (!ec) acceptor_.listen(kListenBacklog, ec);
  if (ec)
    return base::Error("listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                       ec.message());
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { ioc_.run(); });
  return base::Ok();
}

void HttpsServer::Stop() {
  if (!thread_.joinable()) return;
  ioc_.stop();
  thread_.join();
  // Closed here, with the io thread gone: a listener left open would let
  // clients connect into the backlog and wait for an answer that never comes.
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void HttpsServer::Accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (OutOfResources(ec)) {
      if (!resourcesReported_) {
        resourcesReported_ = true;
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        base::Log().Printf(
            "devctl: cannot accept connections: %s (open-file limit %llu); they wait until "
            "sessions end",
            ec.message().c_str(), static_cast<unsigned long long>(lim.rlim_cur));
      }
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code ec2) {
        if (!ec2) Accept();
      });
      return;
    }
    if (!ec) std::make_shared<Session>(std::move(socket), ssl_, *this)->Start();
    Accept();
  });
}

void HttpsServer::Dispatch(const std::shared_ptr<Session>& session, Request req) {
  if (beast::websocket::is_upgrade(req) && upgrade_) {
    upgrade_(session->Release(), std::move(req));
    return;
  }
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  std::string peerDer;
  if (X509* peer = SSL_get1_peer_certificate(session->NativeHandle())) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(peer, &der);
    if (n > 0) peerDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(peer);
  }
  auto it = routes_.find(path);
  if (it == routes_.end()) return session->Write(MakeResponse(req, 404, "not found\n"));
  if (auto d = delays_.find(path); d != delays_.end()) {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, d->second);
    auto held = std::make_shared<Request>(std::move(req));
    timer->async_wait([session, timer, held, peerDer, handler = it->second](beast::error_code ec) {
      if (ec) return;
      try {
        session->Write(handler(*held, peerDer));
      } catch (const std::exception& e) {
        session->Write(MakeResponse(*held, 500, std::string("internal error: ") + e.what() + "\n"));
      }
    });
    return;
  }
  try {
    session->Write(it->second(req, peerDer));
  } catch (const std::exception& e) {
    session->Write(MakeResponse(req, 500, std::string("internal error: ") + e.what() + "\n"));
  }
}

}  // namespace strandel::devctl
