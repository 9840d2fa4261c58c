#pragma once

// A client WebSocket over TLS with blocking, thread-safe calls.
//
// Beast streams are not thread-safe, so every connection does all its stream
// work on its own strand, run by its own io thread or by a pool shared with
// other connections; the calls below post there and wait for the outcome.
// That lets any thread use a connection at the same time as its io thread,
// and any number of writers whose data and control frames leave in the
// order the calls were made (one write queue).
// Reading runs ahead of Read by at most one message, so the controller's
// pings are answered and its messages wait decoded while the reader works.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/tls.h"

namespace strandel::base {
class OneShot;
}

namespace strandel::net {

class IoPool;

struct WebSocketDialOptions {
  // Server name: TCP destination, SNI, certificate name check and Host header.
  std::string host;
  uint16_t port = 443;
  std::string path = "/";
  // Required: the client context (trust set, client certificate).
  std::optional<TlsContext> tls;
  // Covers name resolution, TCP connect, the TLS handshake and the upgrade.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Offer permessage-deflate without context takeover in either direction;
  // used in both directions when the server accepts it.
  bool offerDeflate = true;
  // Size of the stream's write buffer (a message goes out in pieces of
  // this size).
  size_t bufferBytes = 8192;
  // The read buffer kept between messages. Most messages are the peer's
  // pings, a few dozen bytes; a larger one grows the buffer for itself,
  // which then shrinks back.
  size_t keptReadBytes = 1024;
  // A larger incoming message ends the connection (close code 1009) instead
  // of growing the read buffer without bound.
  size_t maxMessageBytes = 16u << 20;
  // Threads that run the connection's stream work; none: the connection
  // runs its own io thread.
  std::shared_ptr<IoPool> pool;
  // Called on the io thread for each message before it is queued for Read;
  // a message it returns true for ends there (a protocol's own pings, which
  // need no reader woken). Must be quick and must not block.
  std::function<bool(std::string_view)> consume;
};

class WebSocketConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and upgrades. Errors:
  //  - the server answered the upgrade with another HTTP status: kind
  //    kHttpStatus, Code() the status, text "websocket: bad handshake";
  //  - `stop` fired: kind kStopped;
  //  - a TLS alert from the peer (in the handshake or, with TLS 1.3, while
  //    the upgrade is read): text naming the step, with a cause of kind
  //    kTlsAlert, Code() the alert's number (see PeerTlsAlert);
  //  - anything else before an HTTP answer (resolve, connect, TLS, the
  //    deadline): kGeneric (kTimeout for the deadline), text naming the step.
  [[nodiscard]] static base::Result<std::shared_ptr<WebSocketConnection>> Dial(
      const WebSocketDialOptions& options, const base::OneShot* stop = nullptr);

  ~WebSocketConnection();  // NOLINT(bugprone-exception-escape): see the definition
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Blocks until one whole message (text or binary) arrives; no deadline.
  // Messages come in the order received; several readers share them.
  // Pings from the server are answered and a server's close frame is
  // answered with a close frame while reading. Errors: a close frame from
  // the peer gives kind kClosed with the peer's close code in Code(); a
  // message above the size limit gives kind kClosed with code 1009 (the
  // connection is closed with that code); other failures are kGeneric.
  [[nodiscard]] base::Result<std::string> Read();

  // What Receive hands a message or the end of reading to; returns whether
  // reading goes on at once.
  using Receiver = std::function<bool(base::Result<std::string>)>;
  // Instead of Read: hands every message, in order (those read already
  // first), and then the error that ended reading (once), to `receiver` on
  // the io thread, so no thread of the caller's waits for them. It must be
  // quick and must not block; when it returns false, reading holds until
  // ResumeReading (the message went on to slower work), and the peer meets
  // TCP's flow control meanwhile. Call it once; never mix it with Read.
  void Receive(Receiver receiver);
  // Lets reading held by the receiver go on; from any thread.
  void ResumeReading();

  // One text message; waits until written or failed, with no deadline.
  [[nodiscard]] base::Status WriteText(std::string data);
  // The same without waiting: `done` runs once on the io thread with the
  // outcome (it must be quick and must not block). Writes of either kind
  // leave in the order of the calls.
  void WriteTextAsync(std::string data, std::function<void(base::Status)> done);
  // A ping with an empty payload. A ping still queued at the deadline is
  // dropped with a timeout error; one half written at the deadline breaks
  // the connection, as a stream cannot take back part of a frame.
  [[nodiscard]] base::Status WritePing(Clock::time_point deadline);
  // Keeping the connection alive without a thread of the caller's: both run
  // on the io thread and end when the connection closes or StopKeepalive is
  // called. Callbacks must be quick and must not block.
  struct Keepalive {
    // A ping every period on a fixed grid, the first one period after the
    // start; a boundary missed while the io thread was busy is skipped.
    // Zero: no pings.
    Clock::duration period{};
    // How long each ping may wait in the write queue (WritePing's deadline).
    Clock::duration pingDeadline{};
    // Each ping's outcome.
    std::function<void(base::Status)> pinged;
    // Zero: no watch. Otherwise `silent` runs once, with how long, when
    // nothing at all (a message, a ping, a pong) arrived from the peer for
    // this long; the keepalive ends with it. Time in which a received
    // message waits for the receiver does not count: reading is then held
    // back on this side, and the peer may well be talking.
    Clock::duration silenceLimit{};
    std::function<void(Clock::duration)> silent;
  };
  // Replaces a keepalive started before.
  void StartKeepalive(Keepalive keepalive);
  // Ends it; a ping already queued still goes out.
  void StopKeepalive();

  // Sends a close frame and waits (until the deadline) for the peer's answer.
  [[nodiscard]] base::Status WriteClose(uint16_t code, std::string reason, Clock::time_point deadline);

  // Releases the network connection without sending anything. Pending and
  // later calls fail.
  void Close();
  // Drops the TCP connection at once, without a close frame, so that the
  // reader fails its read and the session notices a lost connection.
  void Abort();

  // Whether permessage-deflate was agreed for this connection.
  bool Compressed() const;

  struct Impl;

 private:
  WebSocketConnection(std::shared_ptr<Impl> impl, std::shared_ptr<IoPool> pool);
  // Stream work still queued holds the connection's state; the pool (last,
  // when it is the connection's own) outlives it.
  std::shared_ptr<IoPool> pool_;
  std::shared_ptr<Impl> impl_;
};

// The TLS alert the peer ended a dial with (the number from RFC 8446 6.2,
// e.g. 44 for "certificate revoked"): the code of the first error of kind
// kTlsAlert among the error and its causes; -1 when the dial did not fail
// that way. With TLS 1.3 a server judges the
// client certificate after the client's side of the handshake is done, so
// such an alert may end the upgrade instead of the handshake: both count.
int PeerTlsAlert(const base::Error& error);

}  // namespace strandel::net
