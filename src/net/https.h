#pragma once

// A small blocking HTTPS/1.1 client: one request per connection, a deadline
// over the whole request (resolve, connect, TLS, write, read), and
// cancellation by a stop signal. Each call runs its exchange on a private io
// thread and waits for it, so callers write plain blocking code and may call
// from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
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
  std::string host;        // without brackets
  uint16_t port = 443;
  std::string target;      // path and query, "/" when empty
  std::string hostHeader;  // as written in the URL, port only when given
};
[[nodiscard]] base::Result<HttpsUrl> ParseHttpsUrl(std::string_view url);

struct HttpsClientOptions {
  // Whole-request time limit.
  std::chrono::milliseconds timeout{30000};
  // Bodies larger than this fail the request, so a peer cannot make the
  // agent hold unbounded data.
  size_t maxResponseBytes = 1u << 20;
  std::string userAgent = "strandel";
};

class HttpsClient {
 public:
  HttpsClient(TlsContext tls, HttpsClientOptions options = {});

  // Sends the request and reads the whole response. Any status is a
  // response, not an error. Errors: kTimeout when the time limit passed,
  // kStopped when `stop` fired; the text reads like
  //   Get "https://host/path": connect 127.0.0.1:443: Connection refused
  [[nodiscard]] base::Result<HttpResponse> Do(const HttpRequest& request, const base::OneShot* stop = nullptr) const;

  const HttpsClientOptions& Options() const { return options_; }

 private:
  TlsContext tls_;
  HttpsClientOptions options_;
};

}  // namespace strandel::net
