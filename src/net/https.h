#pragma once

// A small blocking HTTPS/1.1 client: one request per connection, a deadline
// over the whole request (resolve, connect, TLS, write, read), and
// cancellation by a stop signal. Each call runs its exchange on a private io
// thread and waits for it, so callers write plain blocking code and may call
// from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "net/tls.h"

namespace strandel::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port][/path][?query]"; IPv6 hosts in brackets
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first value of a header, matched without regard to case; empty when
  // absent.
  std::string Header(std::string_view name) const;
};

struct HttpsUrl {
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string target;      // path and query, "/" when empty
  std::string hostHeader;  // as written in the URL, port only when given
};
[[nodiscard]] base::Result<HttpsUrl> ParseHttpsUrl(std::string_view url);

// Proxy settings for HTTPS requests in the form of the usual environment
// variables. Requests through a proxy use an HTTP CONNECT tunnel; TLS then
// runs end to end with the target, so the proxy sees neither the request
// nor the answer.
struct ProxySettings {
  // "http://[user[:password]@]host[:port]" or "host[:port]" (http is
  // assumed, port 80 by default). Empty: no proxy.
  std::string httpsProxy;
  // Comma-separated exceptions: "*" (no request uses the proxy), host names
  // (matching the name and every name below it), ".suffix" / "*.suffix"
  // (names below it only), IP addresses and CIDR blocks; each may end in
  // ":port" to apply to that port only. Case and blanks do not matter.
  std::string noProxy;

  // https_proxy and no_proxy from the process environment; the upper-case
  // names win when both forms are set.
  static ProxySettings FromEnvironment();
};

// A proxy picked for one request.
struct HttpProxy {
  std::string host;  // without brackets
  uint16_t port = 80;
  // "Basic ..." when the proxy URL carries credentials; empty otherwise.
  // Secret: never put it (or the URL it came from) into a log line.
  std::string authorization;
};

// True when a request to host:port goes direct under `noProxy`. Besides the
// list, "localhost" and loopback addresses never go through a proxy.
bool BypassesProxy(std::string_view noProxy, std::string_view host, uint16_t port);

// "host:port", "[v6]:port" or a bare host (also a bare IPv6 address): the
// host (without brackets) and the port text, empty when there is none.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view s);

// The proxy for a request to host:port: none when no proxy is set or the
// target bypasses it; an error when httpsProxy cannot be used (the error
// text never repeats the setting, which may hold a password).
[[nodiscard]] base::Result<std::optional<HttpProxy>> ProxyFor(const ProxySettings& settings,
                                                              std::string_view host, uint16_t port);

struct HttpsClientOptions {
  // Whole-request time limit.
  std::chrono::milliseconds timeout{30000};
  // Bodies larger than this fail the request, so a peer cannot make the
  // agent hold unbounded data.
  size_t maxResponseBytes = 1u << 20;
  std::string userAgent = "strandel";
  // None: connect straight to the target. Set: ProxyFor decides per
  // request, and the time limit and stop signal cover the tunnel as well.
  std::optional<ProxySettings> proxy;
};

class HttpsClient {
 public:
  HttpsClient(TlsContext tls, HttpsClientOptions options = {});

  // Sends the request and reads the whole response. Any status is a
  // response, not an error. Errors: kTimeout when the time limit passed,
  // kStopped when `stop` fired; the text reads like
  //   Get "https://host/path": connect 127.0.0.1:443: Connection refused
  [[nodiscard]] base::Result<HttpResponse> Do(const HttpRequest& request,
                                              const base::OneShot* stop = nullptr) const;

  const HttpsClientOptions& Options() const { return options_; }

 private:
  TlsContext tls_;
  HttpsClientOptions options_;
};

}  // namespace strandel::net
