#pragma once

// The local controller's HTTPS listener: Beast on one io thread, TLS with
// the devctl CA's server certificate, optional client certificates
// (requested, verified against the CA when sent), routes by path, and a
// hook that takes over connections asking for a WebSocket upgrade.

#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "devctl/stats.h"

namespace strandel::devctl {

// A bare socket under TLS: Beast's tcp_stream would add its timer machinery
// to every composed operation instantiated over it (several times the build
// time of the files using it); the few deadlines are kept by hand instead.
using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers one request. Runs on the io thread: keep it short.
using Handler = std::function<Response(const Request&)>;
// The same, with the DER of the client certificate the peer presented and
// the TLS layer verified against the client CA (empty when none was sent).
using PeerHandler = std::function<Response(const Request&, const std::string& peerCertDer)>;

// Client certificate serials (upper-case hex, as openssl prints them) the
// TLS layer refuses with a "certificate revoked" alert. Shared between the
// listener and the control commands; safe from any thread.
class Revocations {
 public:
  void Add(std::string serialHex);
  bool Contains(const std::string& serialHex) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> serials_;
};
// Takes over a connection whose request asks for a WebSocket upgrade; the
// request has not been answered yet.
using UpgradeHandler = std::function<void(TlsStream stream, Request request)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one; see Port()
  std::string certPem;
  std::string keyPem;
  std::string clientCaPem;               // trust set for client certificates; empty: none requested
  std::shared_ptr<Revocations> revoked;  // none: nothing is refused
  Stats* stats = nullptr;                // failed TLS handshakes counted as errors; none: not counted
  // A connection is closed when its TLS handshake takes longer, or when it
  // sends no complete request for this long.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
};

// A certificate's serial number in upper-case hex, as openssl prints it.
std::string SerialHex(X509* cert);

// A plain-text response with the request's version and keep-alive.
Response MakeResponse(const Request& req, unsigned status, std::string body,
                      const std::string& contentType = "text/plain; charset=utf-8");

class HttpsServer {
 public:
  explicit HttpsServer(ServerOptions options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Exact path match (the query is not part of it). Register before Start.
  void Route(const std::string& path, Handler handler);
  void RouteWithPeer(const std::string& path, PeerHandler handler);
  // Holds the answers of one route back (the handler runs at the end of the
  // delay); the io thread stays free meanwhile.
  void DelayRoute(const std::string& path, std::chrono::milliseconds delay);
  void OnUpgrade(UpgradeHandler handler);

  // Binds, listens and starts the io thread.
  [[nodiscard]] base::Status Start();
  uint16_t Port() const { return port_; }
  boost::asio::io_context& Context() { return ioc_; }
  // Closes the listener and every connection, and joins the io thread.
  void Stop();

 private:
  class Session;
  void Accept();
  void Dispatch(const std::shared_ptr<Session>& session, Request req);

  ServerOptions options_;
  boost::asio::io_context ioc_{1};
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptRetry_;  // after running out of descriptors
  bool resourcesReported_ = false;
  std::map<std::string, PeerHandler> routes_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  UpgradeHandler upgrade_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace strandel::devctl
