#include "net/https.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <optional>
#include <thread>

#include "base/format.h"
#include "net/tls_native.h"

namespace strandel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "GET" -> "Get", the form error texts use.
std::string MethodWord(std::string_view method) {
  std::string s(method);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return s;
}

std::string ErrorText(const boost::system::error_code& ec) {
  // OpenSSL's category text carries the library and function names; the
  // reason alone reads better in a log line.
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

// One request on one connection. Everything runs on the io thread; the
// caller only reads `done` and the outcome after it is set (or after the io
// thread has been joined).
class Exchange {
 public:
  Exchange(const TlsContext& tls, const HttpsUrl& url, const HttpRequest& request, const HttpsClientOptions& options,
           base::Waker* waker)
      : tls_(tls),
        url_(url),
        resolver_(ioc_),
        stream_(ioc_, AsioContext(tls)),
        waker_(waker) {
    req_.version(11);
    req_.method_string(request.method);
    req_.target(url.target);
    req_.set(http::field::host, url.hostHeader);
    req_.set(http::field::user_agent, options.userAgent);
    for (const auto& h : request.headers) req_.set(h.name, h.value);
    req_.body() = request.body;
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") req_.prepare_payload();
    parser_.emplace();
    parser_->body_limit(options.maxResponseBytes);
  }

  void Start() {
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return Fail("lookup " + url_.host + ": " + ErrorText(ec));
                              OnResolved(results);
                            });
  }

  asio::io_context& Context() { return ioc_; }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  std::optional<base::Error>& ErrorOutcome() { return error_; }
  HttpResponse& Response() { return response_; }

 private:
  void OnResolved(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(stream_).async_connect(
        results, [this](beast::error_code ec, const tcp::endpoint& ep) {
          if (ec) return Fail("connect " + url_.host + ":" + std::to_string(url_.port) + ": " + ErrorText(ec));
          (void)ep;
          // A tunnel through an HTTP proxy (CONNECT) belongs here, between
          // the TCP connection and the TLS handshake.
          Handshake();
        });
  }

  void Handshake() {
    if (auto st = PrepareClientSsl(stream_.native_handle(), tls_, url_.host); !st) {
      return Fail(st.error().Message());
    }
    stream_.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
      if (ec) return Fail("tls handshake: " + ErrorText(ec));
      http::async_write(stream_, req_, [this](beast::error_code wec, size_t) {
        if (wec) return Fail("write request: " + ErrorText(wec));
        http::async_read(stream_, buffer_, *parser_, [this](beast::error_code rec, size_t) { OnRead(rec); });
      });
    });
  }

  void OnRead(beast::error_code ec) {
    // A peer that ends a body delimited by the close without close_notify:
    // the body is complete, the missing alert does not matter here.
    if (ec == asio::ssl::error::stream_truncated && parser_->is_header_done() && !parser_->is_done()) {
      beast::error_code eofEc;
      parser_->put_eof(eofEc);
      if (!eofEc) ec = {};
    }
    if (ec == http::error::body_limit) return Fail("response body larger than the limit");
    if (ec) return Fail("read response: " + ErrorText(ec));
    auto msg = parser_->release();
    response_.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) response_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    response_.body = std::move(msg.body());
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
    Complete();
  }

  void Fail(std::string text) {
    error_ = base::Error(std::move(text));
    Complete();
  }

  void Complete() {
    done_.store(true, std::memory_order_release);
    waker_->Notify();
  }

  const TlsContext& tls_;
  const HttpsUrl& url_;
  asio::io_context ioc_{1};
  tcp::resolver resolver_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  base::Waker* waker_;
  std::atomic<bool> done_{false};
  std::optional<base::Error> error_;
  HttpResponse response_;
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

base::Result<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return base::Error("unsupported protocol scheme in " + base::Quote(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return base::Error("user information in URLs is not supported");

  HttpsUrl out;
  out.hostHeader = std::string(authority);
  out.target = std::move(target);
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host " + base::Quote(authority));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Error("invalid host " + base::Quote(authority));
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (out.host.empty()) return base::Error("no host in request URL");
  if (!portText.empty()) {
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return base::Error("invalid port " + base::Quote(portText));
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return base::Error("invalid port " + base::Quote(portText));
    }
    if (port == 0) return base::Error("invalid port " + base::Quote(portText));
    out.port = static_cast<uint16_t>(port);
  }
  for (char c : out.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      return base::Error("invalid host " + base::Quote(out.host));
    }
  }
  return out;
}

HttpsClient::HttpsClient(TlsContext tls, HttpsClientOptions options)
    : tls_(std::move(tls)), options_(std::move(options)) {}

base::Result<HttpResponse> HttpsClient::Do(const HttpRequest& request, const base::OneShot* stop) const {
  const std::string context = MethodWord(request.method) + " " + base::Quote(request.url);
  auto wrap = [&](base::Error e) { return base::Error::Wrap(context, e); };

  auto url = ParseHttpsUrl(request.url);
  if (!url) return wrap(url.error());
  if (stop != nullptr && stop->Fired()) return wrap(base::Error("request stopped", base::ErrorKind::kStopped));

  base::Waker waker;
  base::OneShot::Subscription sub;
  if (stop != nullptr) sub = stop->Subscribe(&waker);

  // The io thread must be joined before the exchange goes away; the
  // exchange must outlive every handler, which stop()+join guarantees.
  std::optional<Exchange> ex;
  std::atomic<bool> ioFinished{false};
  try {
    ex.emplace(tls_, *url, request, options_, &waker);
  } catch (const std::exception& e) {
    return wrap(base::Error(std::string("prepare request: ") + e.what()));
  }
  ex->Start();
  std::thread io([&] {
    try {
      ex->Context().run();
    } catch (...) {
      // Handlers do not throw; should one, the exchange ends unfinished.
    }
    ioFinished.store(true, std::memory_order_release);
    waker.Notify();
  });

  const auto deadline = base::Clock::now() + options_.timeout;
  std::optional<base::Error> abort;
  for (;;) {
    const uint64_t epoch = waker.Epoch();
    if (ex->Done() || ioFinished.load(std::memory_order_acquire)) break;
    if (stop != nullptr && stop->Fired()) {
      abort = base::Error("request stopped", base::ErrorKind::kStopped);
      break;
    }
    if (base::Clock::now() >= deadline) {
      abort = base::Error("request timed out after " + base::FormatDuration(options_.timeout),
                          base::ErrorKind::kTimeout);
      break;
    }
    waker.WaitChange(epoch, deadline);
  }
  if (abort) ex->Context().stop();
  io.join();

  if (abort && !ex->Done()) return wrap(*abort);
  if (ex->ErrorOutcome()) return wrap(*ex->ErrorOutcome());
  if (!ex->Done()) return wrap(base::Error("request ended without a response"));
  return std::move(ex->Response());
}

}  // namespace strandel::net
