#pragma once

// The session's keepalive pings, and the watch that drops a connection on
// which nothing at all arrived for too long: a path that silently lost its
// state delivers no FIN and no RST, and TCP gives up on its own only after
// some fifteen minutes. Both run on the connection's io thread, so the
// device's own thread wakes only for its reports.

#include <chrono>

#include "client/session.h"
#include "config/config.h"

namespace strandel::client {

// How long a connection may stay silent before it is dropped.
std::chrono::seconds SilenceLimit(const config::Config& config);

class Keepalive {
 public:
  // Starts both; the first ping comes one keepalive period from now.
  Keepalive(Session& session, const config::Config& config);
  ~Keepalive();
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

 private:
  Session& session_;
};

}  // namespace strandel::client
