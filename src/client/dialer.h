#pragma once

// Reaching the controller: the admission gate (when configured), mutual
// TLS, and the candidate hosts in order, each dialled with retries while
// the controller answers 502. Keeps no session state: it hands back the
// connection and the host it reached.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sync.h"
#include "client/device_context.h"

namespace strandel::net {
class WebSocketConnection;
class TlsContext;
}  // namespace strandel::net

namespace strandel::client {

struct Dialed {
  std::shared_ptr<net::WebSocketConnection> conn;
  std::string host;
};

class Dialer {
 public:
  explicit Dialer(DeviceContext& device) : device_(device) {}

  // Errors: "all N endpoint(s) failed: …" with the last host's error, or the
  // stop error when the stop signal fired. When every host refused the
  // certificate in the handshake, the device's rejection note says so.
  [[nodiscard]] base::Result<Dialed> Dial(const base::OneShot& stop);

 private:
  void awaitAdmission(const base::OneShot& stop);
  // (admitted, retry-after seconds)
  std::pair<bool, int64_t> fetchAdmission(const base::OneShot& stop, const std::string& host);
  base::Result<std::shared_ptr<net::WebSocketConnection>> dialWithRetry(const base::OneShot& stop,
                                                                        const std::string& host,
                                                                        const net::TlsContext& tls);

  DeviceContext& device_;
};

}  // namespace strandel::client
