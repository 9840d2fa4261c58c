#include "net/https.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "net/resolver.h"
#include "net/tls_native.h"
#include "net/transport.h"

namespace strandel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// "GET" -> "Get", the form error texts use.
std::string MethodWord(std::string_view method) {
  std::string s(method);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return s;
}

// 1..65535 written in decimal digits only.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// An address as 16 bytes, IPv4 in its IPv4-mapped form, so that an IPv4
// entry and the same address written as ::ffff:a.b.c.d compare equal.
using IpBytes = std::array<unsigned char, 16>;

std::optional<IpBytes> ParseIp(std::string_view text) {
  const std::string s(text);
  IpBytes ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    // s_addr is in network order: its bytes are the address's bytes.
    std::memcpy(ip.data() + 12, &v4.s_addr, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), v6.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsMappedV4(const IpBytes& ip) {
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const IpBytes& ip) {
  if (IsMappedV4(ip)) return ip[12] == 127;
  IpBytes one{};
  one[15] = 1;
  return ip == one;
}

bool PrefixEqual(const IpBytes& a, const IpBytes& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// %XX decoding of URL user information; nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// Error texts here never quote the setting: it may carry a password.
base::Result<HttpProxy> ParseProxyUrl(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string_view rest = trimmed;
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = base::Lower(rest.substr(0, sep));
    if (scheme != "http") return base::Error("unsupported proxy scheme " + base::Quote(scheme));
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  HttpProxy proxy;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user || !pass) return base::Error("invalid escape in proxy credentials");
    proxy.authorization = "Basic " + base::Base64Encode(*user + ":" + *pass);
  }
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Error("invalid proxy host");
    proxy.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return base::Error("invalid proxy host");
    if (!after.empty()) portText = after.substr(1);
  } else {
    const size_t colon = rest.rfind(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return base::Error("proxy setting names no host");
  for (char c : proxy.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      return base::Error("invalid proxy host");
    }
  }
  if (!portText.empty()) {
    auto port = ParsePort(portText);
    if (!port) return base::Error("invalid proxy port");
    proxy.port = *port;
  }
  return proxy;
}

std::string HostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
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
  Exchange(const TlsContext& tls, const HttpsUrl& url, const HttpRequest& request,
           const HttpsClientOptions& options, std::optional<HttpProxy> proxy, base::Waker* waker)
      : tls_(tls),
        url_(url),
        proxy_(std::move(proxy)),
        stream_(ioc_.get_executor(), AsioContext(tls)),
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
    if (proxy_) {
      const std::string target = HostPort(url.host, url.port);
      connectReq_.version(11);
      connectReq_.method(http::verb::connect);
      connectReq_.target(target);
      connectReq_.set(http::field::host, target);
      connectReq_.set(http::field::user_agent, options.userAgent);
      if (!proxy_->authorization.empty())
        connectReq_.set(http::field::proxy_authorization, proxy_->authorization);
    }
  }

  // The addresses of the proxy when there is one, else of the target.
  void Start(const Endpoints& endpoints) { Connect(endpoints); }

  asio::io_context& Context() { return ioc_; }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  std::optional<base::Error>& ErrorOutcome() { return error_; }
  HttpResponse& Response() { return response_; }

 private:
  // Failures before the tunnel stands name the proxy, so that a log line
  // tells a broken proxy from a broken target.
  std::string ProxyStep() const { return proxy_ ? "proxyconnect tcp: " : ""; }

  void Connect(const Endpoints& endpoints) {
    stream_.AsyncConnect(endpoints, [this](beast::error_code ec) {
      if (ec) {
        const std::string peer =
            proxy_ ? HostPort(proxy_->host, proxy_->port) : url_.host + ":" + std::to_string(url_.port);
        return Fail(ProxyStep() + "connect " + peer + ": " + ErrorText(ec));
      }
      if (proxy_) return Tunnel();
      Handshake();
    });
  }

  // CONNECT host:port; on 200 the connection is a byte pipe to the target
  // and TLS starts over it as if connected directly.
  void Tunnel() {
    http::async_write(stream_, connectReq_, [this](beast::error_code ec, size_t) {
      if (ec) return Fail("proxyconnect tcp: write CONNECT: " + ErrorText(ec));
      // The answer to CONNECT has no body, whatever its headers say.
      connectParser_.emplace();
      connectParser_->skip(true);
      connectParser_->header_limit(16 * 1024);
      http::async_read(stream_, connectBuffer_, *connectParser_, [this](beast::error_code rec, size_t) {
        if (rec) return Fail("proxyconnect tcp: read CONNECT answer: " + ErrorText(rec));
        const auto& res = connectParser_->get();
        if (res.result_int() != 200) {
          return Fail("proxyconnect tcp: proxy answered CONNECT with " + std::to_string(res.result_int()) +
                      " " + std::string(res.reason()));
        }
        // The target speaks only after our ClientHello, so
        // anything more came from the proxy itself.
        if (connectBuffer_.size() != 0) return Fail("proxyconnect tcp: data after CONNECT answer");
        Handshake();
      });
    });
  }

  void Handshake() {
    if (auto st = PrepareClientSsl(stream_.native_handle(), tls_, url_.host); !st) {
      return Fail(st.error().Message());
    }
    stream_.AsyncHandshake([this](beast::error_code ec) {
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
    for (const auto& f : msg)
      response_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    response_.body = std::move(msg.body());
    stream_.Abort();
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
  std::optional<HttpProxy> proxy_;
  http::request<http::empty_body> connectReq_;
  std::optional<http::response_parser<http::empty_body>> connectParser_;
  beast::flat_buffer connectBuffer_;
  asio::io_context ioc_{1};
  Transport stream_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  base::Waker* waker_;
  std::atomic<bool> done_{false};
  std::optional<base::Error> error_;
  HttpResponse response_;
};

}  // namespace

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return {s, {}};
    std::string_view after = s.substr(close + 1);
    return {s.substr(1, close - 1),
            after.size() > 1 && after.front() == ':' ? after.substr(1) : std::string_view{}};
  }
  const size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return {s.substr(0, colon), s.substr(colon + 1)};
  }
  return {s, {}};
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return {};
}

base::Result<HttpsUrl> ParseHttpsUrl(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !base::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return base::Error("unsupported protocol scheme in " + base::Quote(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return base::Error("user information in URLs is not supported");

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

ProxySettings ProxySettings::FromEnvironment() {
  auto first = [](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = std::getenv(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  return {first("HTTPS_PROXY", "https_proxy"), first("NO_PROXY", "no_proxy")};
}

bool BypassesProxy(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  const std::string host = base::Lower(base::TrimSpace(hostIn));
  if (host == "localhost") return true;
  const auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return true;
  const std::string portText = std::to_string(port);

  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = base::Lower(base::TrimSpace(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      // CIDR block; the port does not matter.
      const auto net = ParseIp(std::string_view(entry).substr(0, slash));
      const std::string bitsText = entry.substr(slash + 1);
      if (!net || bitsText.empty() || bitsText.size() > 3 ||
          bitsText.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      unsigned bits = static_cast<unsigned>(std::stoul(bitsText));
      const bool v4 = entry.find(':') == std::string::npos;
      if (v4) bits += 96;
      if (bits > 128) continue;  // also catches an IPv4 prefix above 32
      if (ip && PrefixEqual(*ip, *net, bits)) return true;
      continue;
    }

    auto [entryHost, entryPort] = SplitHostPort(entry);
    if (entryHost.empty()) continue;
    const bool portMatches = entryPort.empty() || entryPort == portText;
    if (const auto entryIp = ParseIp(entryHost)) {
      if (ip && *ip == *entryIp && portMatches) return true;
      continue;
    }
    // "example.com" covers the name and every name below it; ".example.com"
    // and "*.example.com" only the names below it.
    std::string suffix(entryHost);
    if (suffix.rfind("*.", 0) == 0) suffix.erase(0, 1);
    const bool matchesItself = suffix.front() != '.';
    if (matchesItself) suffix.insert(0, ".");
    const bool below =
        host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    const bool itself = matchesItself && host == std::string_view(suffix).substr(1);
    if ((below || itself) && portMatches) return true;
  }
  return false;
}

base::Result<std::optional<HttpProxy>> ProxyFor(const ProxySettings& settings, std::string_view host,
                                                uint16_t port) {
  if (base::TrimSpace(settings.httpsProxy).empty()) return std::optional<HttpProxy>();
  if (BypassesProxy(settings.noProxy, host, port)) return std::optional<HttpProxy>();
  auto proxy = ParseProxyUrl(settings.httpsProxy);
  if (!proxy) return base::Error::Wrap("https_proxy", proxy.error());
  return std::optional<HttpProxy>(std::move(*proxy));
}

HttpsClient::HttpsClient(TlsContext tls, HttpsClientOptions options)
    : tls_(std::move(tls)), options_(std::move(options)) {}

base::Result<HttpResponse> HttpsClient::Do(const HttpRequest& request, const base::OneShot* stop) const {
  const std::string context = MethodWord(request.method) + " " + base::Quote(request.url);
  auto wrap = [&](const base::Error& e) { return base::Error::Wrap(context, e); };

  // The time limit covers the name lookup too: a silent name server must
  // not hold the request longer than a silent peer could.
  const auto deadline = base::Clock::now() + options_.timeout;
  const auto stopped = [] { return base::Error("request stopped", base::ErrorKind::kStopped); };
  const auto timedOut = [this](const std::string& step) {
    return base::Error(step + "request timed out after " + base::FormatDuration(options_.timeout),
                       base::ErrorKind::kTimeout);
  };
  auto url = ParseHttpsUrl(request.url);
  if (!url) return wrap(url.error());
  if (stop != nullptr && stop->Fired()) return wrap(stopped());
  std::optional<HttpProxy> proxy;
  if (options_.proxy) {
    auto picked = ProxyFor(*options_.proxy, url->host, url->port);
    if (!picked) return wrap(picked.error());
    proxy = std::move(*picked);
  }

  const std::string& peerHost = proxy ? proxy->host : url->host;
  auto endpoints = ResolveHost(peerHost, proxy ? proxy->port : url->port, deadline, stop);
  if (!endpoints) {
    const std::string step = std::string(proxy ? "proxyconnect tcp: " : "") + "lookup " + peerHost + ": ";
    if (endpoints.error().Is(base::ErrorKind::kStopped)) return wrap(stopped());
    if (endpoints.error().Is(base::ErrorKind::kTimeout)) return wrap(timedOut(step));
    return wrap(base::Error(step + endpoints.error().Message()));
  }

  base::Waker waker;
  base::OneShot::Subscription sub;
  if (stop != nullptr) sub = stop->Subscribe(&waker);

  // The io thread must be joined before the exchange goes away; the
  // exchange must outlive every handler, which stop()+join guarantees.
  std::optional<Exchange> ex;
  std::atomic<bool> ioFinished{false};
  try {
    ex.emplace(tls_, *url, request, options_, std::move(proxy), &waker);
  } catch (const std::exception& e) {
    return wrap(base::Error(std::string("prepare request: ") + e.what()));
  }
  ex->Start(*endpoints);
  std::thread io([&] {
    try {
      ex->Context().run();
    } catch (...) {
      // Handlers do not throw; should one, the exchange ends unfinished.
    }
    ioFinished.store(true, std::memory_order_release);
    waker.Notify();
  });

  std::optional<base::Error> abort;
  for (;;) {
    const uint64_t epoch = waker.Epoch();
    if (ex->Done() || ioFinished.load(std::memory_order_acquire)) break;
    if (stop != nullptr && stop->Fired()) {
      abort = stopped();
      break;
    }
    if (base::Clock::now() >= deadline) {
      abort = timedOut("");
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
