#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/stack.h"
#include "base/sync.h"
#include "net/io_pool.h"
#include "net/resolver.h"
#include "net/tls_native.h"
#include "net/transport.h"

namespace strandel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::ErrorKind;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<Transport>;

constexpr const char* kClosedLocally = "use of closed network connection";
// How the text of a TLS alert received from the peer begins, as log lines
// and status files have always shown it; the error's kind (kTlsAlert) is
// what marks it as one.
constexpr const char* kRemoteAlertPrefix = "remote error: ";

// Beast keeps a connection's permessage-deflate state (the inflate window,
// 32 KiB and zeroed when made; the deflate buffers, some 136 KiB of which a
// large message touches most) for the life of the connection. Both sides
// agree on no context takeover, so nothing of it is needed between messages;
// on a device that idles between reports, and in a fleet of thousands, it is
// the largest part of a connection's memory. Beast offers no call to let it
// go, so its state is reached the one way C++ allows for a private member:
// an explicit instantiation may name it.
struct StreamImplTag {
  friend auto StreamImplMember(StreamImplTag);
};
template <auto Member>
struct StreamImplAccess {
  friend auto StreamImplMember(StreamImplTag) { return Member; }
};
template struct StreamImplAccess<&Stream::impl_>;

// Frees the compression state after a whole message went out or came in;
// the next compressed message builds it afresh (Beast does so on its own).
void ReleaseDeflateState(Stream& ws, bool wrote) {
  auto& impl = ws.*StreamImplMember(StreamImplTag{});
  if (!impl || !impl->pmd_) return;
  if (wrote) {
    impl->pmd_->zo.clear();
  } else {
    // The window goes only when its size changes: a detour through the
    // smallest one frees it, and the agreed size comes back.
    impl->pmd_->zi.reset(8);
    impl->pmd_->zi.reset(impl->pmd_config_.server_max_window_bits);
  }
}

// The close code's name as WebSocket libraries commonly print it.
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

Error CloseError(int code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code) + CloseCodeName(code);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text), ErrorKind::kClosed, code);
}

// Text of a transport error; OpenSSL's reason strings are clearer than
// Asio's "stream truncated" wrappers for the common cases.
std::string TransportErrorText(const beast::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return ec.message();
}

// The TLS alert the peer sent, when that is what ended the operation; -1
// otherwise. OpenSSL reports a received alert as reason 1000 + its number.
int PeerAlert(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return -1;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason < SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) return -1;
  return reason - SSL_AD_REASON_OFFSET;
}

}  // namespace

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  enum class WriteKind { kText, kPing, kClose };
  struct WriteOp {
    WriteKind kind = WriteKind::kText;
    std::string data;
    uint16_t code = 0;
    // Runs once, on the io thread, with the outcome.
    std::function<void(base::Status)> done;
    std::optional<asio::steady_timer> deadline;
    bool started = false;
    bool finished = false;
    bool timedOut = false;
  };

  Impl(const WebSocketDialOptions& o, asio::io_context& ioc) : options(o), strand(asio::make_strand(ioc)) {
    // The pool is the caller's business; this state must not keep it alive
    // (the last reference may go on one of its threads).
    options.pool.reset();
  }

  // ---- dial (io thread) ----------------------------------------------------

  void StartDial(std::shared_ptr<std::promise<base::Status>> result, std::shared_ptr<base::Waker> waker,
                 const Endpoints& endpoints, Clock::time_point deadline) {
    dialResult = std::move(result);
    dialWaker = std::move(waker);
    ws.emplace(strand, AsioContext(*options.tls));
    auto prep = PrepareClientSsl(ws->next_layer().native_handle(), *options.tls, options.host);
    if (!prep) return FinishDial(prep.error());

    if (options.offerDeflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      pmd.server_no_context_takeover = true;
      pmd.client_no_context_takeover = true;
      ws->set_option(pmd);
    }
    ws->read_message_max(options.maxMessageBytes);
    ws->write_buffer_bytes(options.bufferBytes);
    ws->auto_fragment(false);
    // Only the headers the upgrade needs: no product banner.
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));

    // The lookup took its share of the handshake time already.
    dialTimer.emplace(strand);
    dialTimer->expires_at(deadline);
    dialTimer->async_wait([this, self = shared_from_this()](beast::error_code ec) {
      if (ec || dialResult == nullptr) return;
      dialTimedOut = true;
      AbortSocket();
    });

    ws->next_layer().AsyncConnect(endpoints, [this, self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        return FinishDial(DialStepError("dial tcp " + options.host + ":" + std::to_string(options.port), ec));
      }
      beast::error_code ignored;
      ws->next_layer().Socket().set_option(tcp::no_delay(true), ignored);
      ws->next_layer().AsyncHandshake([this, self](beast::error_code ec2) {
        if (ec2) return FinishDial(DialStepError("tls handshake", ec2));
        OnTlsReady();
      });
    });
  }

  void OnTlsReady() {
    // The upgrade names the port as it was asked for, like a browser would
    // for a URL that spells it out.
    hostHeader = options.host + ":" + std::to_string(options.port);
    ws->async_handshake(
        upgradeResponse, hostHeader, options.path, [this, self = shared_from_this()](beast::error_code ec) {
          if (ec) {
            // Only errors of the websocket category come from a parsed answer;
            // a transport failure leaves the response object untouched and its
            // status meaningless.
            const bool answered =
                ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
            const unsigned status = upgradeResponse.result_int();
            if (answered && status != 0 && !dialTimedOut && !dialStopped) {
              return FinishDial(
                  Error("websocket: bad handshake", ErrorKind::kHttpStatus, static_cast<int>(status)));
            }
            return FinishDial(DialStepError("websocket upgrade", ec));
          }
          // Live connection: no idle timeout and no pings of the library's own
          // (the session decides about keepalive); the closing handshake and
          // teardown stay bounded so a silent peer cannot wedge a reader.
          websocket::stream_base::timeout t{};
          t.handshake_timeout = std::chrono::seconds(5);
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          ws->set_option(t);
          // Pings, pongs and a close from the peer show the path is alive as
          // much as a message does.
          ws->control_callback([this](websocket::frame_type, beast::string_view) { NoteHeard(); });
          NoteHeard();
          // What this side offered is in the options; what was agreed is only
          // in the answer's extension header.
          const auto ext = upgradeResponse[beast::http::field::sec_websocket_extensions];
          compressed = ext.find("permessage-deflate") != beast::string_view::npos;
          FinishDial(base::Ok());
          StartRead();
          // The handshake was this thread's deepest work; from here it waits
          // for reads and writes.
          asio::post(strand, [] { base::ReleaseUnusedStack(); });
        });
  }

  Error DialStepError(const std::string& step, const beast::error_code& ec) {
    if (dialStopped) return Error("dial cancelled", ErrorKind::kStopped);
    if (dialTimedOut) {
      return Error(step + ": i/o timeout (handshake not finished within " +
                       base::FormatDuration(options.handshakeTimeout) + ")",
                   ErrorKind::kTimeout);
    }
    // An alert from the peer (a certificate it refuses, most of all) has a
    // kind of its own, so the session can tell a rejected certificate
    // from a network failure. With TLS 1.3 the server judges the client
    // certificate after the client's side of the handshake is done, so its
    // alert arrives while the upgrade is read: both steps come here.
    if (const int alert = PeerAlert(ec); alert >= 0) {
      return Error::Wrap(
          step, Error(std::string(kRemoteAlertPrefix) + TransportErrorText(ec), ErrorKind::kTlsAlert, alert));
    }
    return Error(step + ": " + TransportErrorText(ec));
  }

  void FinishDial(base::Status st) {
    if (dialResult == nullptr) return;
    if (dialTimer) dialTimer->cancel();
    if (!st) {
      broken = st.error();
      AbortSocket();
    }
    auto r = std::move(dialResult);
    auto w = std::move(dialWaker);
    dialResult = nullptr;
    r->set_value(std::move(st));
    // The caller waits on the waker for either this or its stop signal.
    if (w != nullptr) w->Notify();
  }

  void CancelDial() {
    if (dialResult == nullptr) return;
    dialStopped = true;
    AbortSocket();
  }

  // ---- reading (io thread) -------------------------------------------------

  // One read is in flight whenever the inbox has room: a message goes
  // straight on while a reader waits for it, and at most one more waits
  // decoded for the reader (past that the read parks, and the peer meets
  // TCP's flow control as it would with no read ahead).
  void StartRead() {
    if (broken) return EndReading(*broken);
    ws->async_read(readBuf, [this, self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return EndReading(ReadError(ec));
      NoteHeard();
      if (compressed) ReleaseDeflateState(*ws, /*wrote=*/false);
      const std::string_view bytes(static_cast<const char*>(readBuf.data().data()), readBuf.size());
      // A message taken where it lies (the controller's pings) is not copied.
      const bool taken = options.consume && options.consume(bytes);
      std::string msg;
      if (!taken) msg.assign(bytes);
      readBuf.consume(readBuf.size());
      // One large message must not pin its buffer for the rest of the session.
      if (readBuf.capacity() > options.keptReadBytes) {
        readBuf.shrink_to_fit();
        readBuf.reserve(options.keptReadBytes);
      }
      if (taken) return StartRead();
      bool more = false;
      {
        std::lock_guard lock(inboxMu);
        inbox.push_back(std::move(msg));
        more = !receiver && readersWaiting > 0 && inbox.size() == 1;
        readParked = !more;
      }
      if (receiver) return DeliverQueued();
      inboxCv.notify_one();
      if (more) StartRead();
    });
  }

  void SetReceiver(Receiver r) {
    receiver = std::move(r);
    DeliverQueued();
  }

  // Hands the receiver what waits, in order, until it holds reading; then
  // the end of reading once, or else the next read.
  void DeliverQueued() {
    for (;;) {
      std::optional<std::string> msg;
      std::optional<Error> end;
      bool restart = false;
      {
        std::lock_guard lock(inboxMu);
        if (receiverHolds) return;
        if (!inbox.empty()) {
          msg = std::move(inbox.front());
          inbox.pop_front();
        } else if (readEnd && !endDelivered) {
          endDelivered = true;
          end = *readEnd;
        } else if (!readEnd) {
          restart = readParked;
          readParked = false;
        }
      }
      if (msg) {
        if (!receiver(std::move(*msg))) {
          std::lock_guard lock(inboxMu);
          receiverHolds = true;
          return;
        }
        continue;
      }
      if (end) (void)receiver(std::move(*end));
      if (restart) StartRead();
      return;
    }
  }

  void ResumeReceiving() {
    {
      std::lock_guard lock(inboxMu);
      receiverHolds = false;
    }
    if (receiver) DeliverQueued();
  }

  void NoteHeard() {
    std::lock_guard lock(inboxMu);
    lastHeard = Clock::now();
  }

  Clock::duration Silence() {
    std::lock_guard lock(inboxMu);
    // A message waiting for the reader holds reading back on this side: the
    // peer may be talking and simply not being read yet.
    if (!inbox.empty() || readParked || receiverHolds) return Clock::duration::zero();
    return Clock::now() - lastHeard;
  }

  void EndReading(const Error& why) {
    {
      std::lock_guard lock(inboxMu);
      if (!readEnd) readEnd = why;
      readParked = false;
    }
    if (receiver) return DeliverQueued();
    inboxCv.notify_all();
  }

  // Caller side: the next message, or the error that ended reading once
  // every message before it was taken.
  base::Result<std::string> TakeMessage() {
    bool resume = false;
    base::Result<std::string> out = Error(kClosedLocally);
    {
      std::unique_lock lock(inboxMu);
      ++readersWaiting;
      inboxCv.wait(lock, [this] { return !inbox.empty() || readEnd.has_value(); });
      --readersWaiting;
      if (inbox.empty()) return *readEnd;
      out = std::move(inbox.front());
      inbox.pop_front();
      resume = readParked && inbox.empty();
      if (resume) readParked = false;
    }
    if (resume) asio::post(strand, [self = shared_from_this()] { self->StartRead(); });
    return out;
  }

  Error ReadError(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      Error e("websocket: close 1009 (message too big): incoming message larger than " +
                  std::to_string(options.maxMessageBytes) + " bytes",
              ErrorKind::kClosed, 1009);
      Shutdown(e);
      return e;
    }
    if (ec == websocket::error::closed) {
      const auto& cr = ws->reason();
      Error e = CloseError(cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code),
                           std::string(cr.reason.data(), cr.reason.size()));
      Shutdown(e);
      return e;
    }
    if (broken) return *broken;
    Error e(TransportErrorText(ec));
    Shutdown(e);
    return e;
  }

  // ---- writing (io thread) -------------------------------------------------

  void Enqueue(const std::shared_ptr<WriteOp>& op, std::optional<Clock::time_point> deadline) {
    if (broken) return Finish(*op, *broken);
    writes.push_back(op);
    if (deadline) {
      op->deadline.emplace(strand);
      op->deadline->expires_at(*deadline);
      op->deadline->async_wait([this, self = shared_from_this(), op](beast::error_code ec) {
        if (ec || op->finished) return;
        if (!op->started) {
          for (auto it = writes.begin(); it != writes.end(); ++it) {
            if (*it == op) {
              writes.erase(it);
              break;
            }
          }
          return Finish(*op, Error("write deadline exceeded", ErrorKind::kTimeout));
        }
        op->timedOut = true;
        AbortSocket();
      });
    }
    if (writes.size() == 1) StartNextWrite();
  }

  void StartNextWrite() {
    if (writes.empty()) return;
    auto op = writes.front();
    op->started = true;
    auto onDone = [this, self = shared_from_this(), op](beast::error_code ec, size_t = 0) {
      OnWriteDone(op, ec);
    };
    switch (op->kind) {
      case WriteKind::kText:
        ws->text(true);
        ws->async_write(asio::buffer(op->data), onDone);
        break;
      case WriteKind::kPing:
        ws->async_ping({}, [onDone](beast::error_code ec) { onDone(ec); });
        break;
      case WriteKind::kClose:
        if (!ws->is_open()) {
          writes.pop_front();
          Finish(*op, Error("websocket: close sent"));
          return StartNextWrite();
        }
        ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(op->code), op->data),
                        [onDone](beast::error_code ec) { onDone(ec); });
        break;
    }
  }

  void OnWriteDone(const std::shared_ptr<WriteOp>& op, const beast::error_code& ec) {
    if (!writes.empty() && writes.front() == op) writes.pop_front();
    if (op->deadline) op->deadline->cancel();
    if (op->timedOut) {
      Error e("write deadline exceeded", ErrorKind::kTimeout);
      Finish(*op, e);
      return Shutdown(e);
    }
    if (ec) {
      Error e = broken ? *broken : Error(TransportErrorText(ec));
      Finish(*op, e);
      return Shutdown(e);
    }
    if (compressed && op->kind == WriteKind::kText) ReleaseDeflateState(*ws, /*wrote=*/true);
    Finish(*op, base::Ok());
    StartNextWrite();
  }

  static void Finish(WriteOp& op, base::Status st) {
    if (op.finished) return;
    op.finished = true;
    if (op.deadline) op.deadline->cancel();
    auto done = std::move(op.done);
    if (done) done(std::move(st));
  }

  // ---- keepalive (io thread) -----------------------------------------------

  void StartKeepalive(Keepalive k) {
    StopKeepalive();
    if (broken) return;
    keepalive = std::move(k);
    const auto now = Clock::now();
    if (keepalive->period > Clock::duration::zero()) {
      if (!pingTimer) pingTimer.emplace(strand);
      nextPing = now + keepalive->period;
      ArmPing();
    }
    if (keepalive->silenceLimit > Clock::duration::zero()) {
      if (!silenceTimer) silenceTimer.emplace(strand);
      ArmSilenceCheck(now);
    }
  }

  void StopKeepalive() {
    // A cancelled wait whose handler is already queued still runs: the
    // generation tells it that its keepalive is over.
    ++keepaliveGeneration;
    keepalive.reset();
    if (pingTimer) pingTimer->cancel();
    if (silenceTimer) silenceTimer->cancel();
  }

  void ArmPing() {
    pingTimer->expires_at(nextPing);
    pingTimer->async_wait([this, self = shared_from_this(), gen = keepaliveGeneration](beast::error_code ec) {
      if (ec || gen != keepaliveGeneration || !keepalive || broken) return;
      const auto now = Clock::now();
      const auto period = keepalive->period;
      nextPing += period;
      if (nextPing <= now) nextPing += period * ((now - nextPing) / period + 1);
      auto op = std::make_shared<WriteOp>();
      op->kind = WriteKind::kPing;
      op->done = keepalive->pinged;
      const auto deadline = now + keepalive->pingDeadline;
      ArmPing();
      Enqueue(op, deadline);
    });
  }

  void ArmSilenceCheck(Clock::time_point at) {
    silenceTimer->expires_at(at);
    silenceTimer->async_wait(
        [this, self = shared_from_this(), gen = keepaliveGeneration](beast::error_code ec) {
          if (ec || gen != keepaliveGeneration || !keepalive || broken) return;
          const auto silence = Silence();
          if (silence < keepalive->silenceLimit)
            return ArmSilenceCheck(Clock::now() + (keepalive->silenceLimit - silence));
          auto silent = std::move(keepalive->silent);
          StopKeepalive();
          if (silent) silent(silence);
        });
  }

  // ---- teardown (io thread) ------------------------------------------------

  // Marks the connection unusable: queued writes fail, the socket closes so
  // pending reads and writes complete with errors.
  void Shutdown(const Error& why) {
    if (!broken) broken = why;
    StopKeepalive();
    if (dialResult != nullptr) CancelDial();
    if (dialTimer) dialTimer->cancel();
    // A parked reader has no read in flight to fail.
    EndReading(*broken);
    auto pending = std::move(writes);
    writes.clear();
    for (auto& op : pending) {
      // The write in flight completes through its handler once the socket
      // is gone; only the queued ones are failed here.
      if (!op->started) Finish(*op, *broken);
    }
    AbortSocket();
  }

  void AbortSocket() {
    if (ws) ws->next_layer().Abort();
  }

  WebSocketDialOptions options;
  Strand strand;
  std::optional<Stream> ws;
  std::optional<asio::steady_timer> dialTimer;
  websocket::response_type upgradeResponse;
  std::string hostHeader;
  // Shared, like the waker: the caller may return as soon as the result is
  // set, while setting it is still under way here.
  std::shared_ptr<std::promise<base::Status>> dialResult;
  std::shared_ptr<base::Waker> dialWaker;
  bool dialTimedOut = false;
  bool dialStopped = false;
  beast::flat_buffer readBuf;
  // Shared with the callers of Read.
  std::mutex inboxMu;
  std::condition_variable inboxCv;
  std::deque<std::string> inbox;
  std::optional<Error> readEnd;
  int readersWaiting = 0;
  bool readParked = false;
  // Receive's mode (the receiver is set and called on the io thread only);
  // the two flags are guarded by inboxMu.
  Receiver receiver;
  bool receiverHolds = false;
  bool endDelivered = false;
  // When a frame of any kind last arrived (guarded by inboxMu).
  Clock::time_point lastHeard = Clock::now();
  std::deque<std::shared_ptr<WriteOp>> writes;
  // The keepalive while it runs; its timers exist from its first start.
  std::optional<Keepalive> keepalive;
  std::optional<asio::steady_timer> pingTimer;
  std::optional<asio::steady_timer> silenceTimer;
  Clock::time_point nextPing;
  uint64_t keepaliveGeneration = 0;
  std::optional<Error> broken;
  std::atomic<bool> compressed{false};
};

int PeerTlsAlert(const base::Error& error) {
  const Error* alert = error.Find(ErrorKind::kTlsAlert);
  return alert != nullptr ? alert->Code() : -1;
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl, std::shared_ptr<IoPool> pool)
    : pool_(std::move(pool)), impl_(std::move(impl)) {}

// Only a failed allocation can throw here, and that ends the agent anyway.
// NOLINTNEXTLINE(bugprone-exception-escape)
WebSocketConnection::~WebSocketConnection() {
  // The shutdown and whatever it completes hold the state until they ran;
  // an own io thread is joined after that, a shared pool just goes on.
  Impl* raw = impl_.get();
  asio::post(raw->strand, [impl = std::move(impl_)] { impl->Shutdown(Error(kClosedLocally)); });
  pool_.reset();
}

base::Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::Dial(
    const WebSocketDialOptions& options, const base::OneShot* stop) {
  if (!options.tls) return Error("websocket dial: no TLS context");
  if (stop != nullptr && stop->Fired()) return Error("dial cancelled", ErrorKind::kStopped);

  // The handshake time limit covers the name lookup; the lookup runs before
  // the connection's io thread exists, so a failed one costs no thread.
  const auto deadline = Clock::now() + options.handshakeTimeout;
  const std::string lookupStep = "lookup " + options.host;
  auto endpoints = ResolveHost(options.host, options.port, deadline, stop);
  if (!endpoints) {
    if (endpoints.error().Is(ErrorKind::kStopped)) return Error("dial cancelled", ErrorKind::kStopped);
    if (endpoints.error().Is(ErrorKind::kTimeout)) {
      return Error(lookupStep + ": i/o timeout (handshake not finished within " +
                       base::FormatDuration(options.handshakeTimeout) + ")",
                   ErrorKind::kTimeout);
    }
    return Error(lookupStep + ": " + endpoints.error().Message());
  }

  auto pool = options.pool != nullptr ? options.pool : std::make_shared<IoPool>(1);
  // Owns the state from here on, so a failed dial is torn down like a
  // closed connection. No other reference may outlive it: with its own io
  // thread, the state must go before that thread's io_context does.
  auto state = std::make_shared<Impl>(options, pool->Context());
  std::shared_ptr<WebSocketConnection> conn(new WebSocketConnection(std::move(state), std::move(pool)));
  const std::shared_ptr<Impl>& impl = conn->impl_;
  impl->readBuf.reserve(options.keptReadBytes);
  auto result = std::make_shared<std::promise<base::Status>>();
  auto fut = result->get_future();

  auto waker = std::make_shared<base::Waker>();
  std::optional<base::OneShot::Subscription> sub;
  if (stop != nullptr) sub.emplace(stop->Subscribe(waker.get()));
  asio::post(impl->strand, [impl, result, waker, &endpoints, deadline] {
    impl->StartDial(result, waker, *endpoints, deadline);
  });

  bool cancelled = false;
  for (;;) {
    const uint64_t seen = waker->Epoch();
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    if (!cancelled && stop != nullptr && stop->Fired()) {
      cancelled = true;
      asio::post(impl->strand, [impl] { impl->CancelDial(); });
    }
    if (cancelled || stop == nullptr) {
      fut.wait();
      break;
    }
    // Both the stop signal and the dial's end notify the waker.
    waker->WaitChange(seen, base::Clock::now() + std::chrono::hours(1));
  }
  base::Status st = fut.get();
  if (!st) return st.error();
  return conn;
}

base::Result<std::string> WebSocketConnection::Read() { return impl_->TakeMessage(); }

void WebSocketConnection::Receive(Receiver receiver) {
  asio::post(impl_->strand,
             [impl = impl_, r = std::move(receiver)]() mutable { impl->SetReceiver(std::move(r)); });
}

void WebSocketConnection::ResumeReading() {
  asio::post(impl_->strand, [impl = impl_] { impl->ResumeReceiving(); });
}

namespace {

void PostWrite(const std::shared_ptr<WebSocketConnection::Impl>& impl,
               std::shared_ptr<WebSocketConnection::Impl::WriteOp> op,
               std::optional<WebSocketConnection::Clock::time_point> deadline) {
  asio::post(impl->strand, [impl, op = std::move(op), deadline] { impl->Enqueue(op, deadline); });
}

base::Status RunWrite(const std::shared_ptr<WebSocketConnection::Impl>& impl,
                      std::shared_ptr<WebSocketConnection::Impl::WriteOp> op,
                      std::optional<WebSocketConnection::Clock::time_point> deadline) {
  auto result = std::make_shared<std::promise<base::Status>>();
  auto fut = result->get_future();
  op->done = [result](base::Status st) { result->set_value(std::move(st)); };
  PostWrite(impl, std::move(op), deadline);
  return fut.get();
}

}  // namespace

base::Status WebSocketConnection::WriteText(std::string data) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kText;
  op->data = std::move(data);
  return RunWrite(impl_, op, std::nullopt);
}

void WebSocketConnection::WriteTextAsync(std::string data, std::function<void(base::Status)> done) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kText;
  op->data = std::move(data);
  op->done = std::move(done);
  PostWrite(impl_, std::move(op), std::nullopt);
}

base::Status WebSocketConnection::WritePing(Clock::time_point deadline) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kPing;
  return RunWrite(impl_, op, deadline);
}

base::Status WebSocketConnection::WriteClose(uint16_t code, std::string reason, Clock::time_point deadline) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kClose;
  op->code = code;
  op->data = std::move(reason);
  return RunWrite(impl_, op, deadline);
}

void WebSocketConnection::StartKeepalive(Keepalive keepalive) {
  asio::post(impl_->strand,
             [impl = impl_, k = std::move(keepalive)]() mutable { impl->StartKeepalive(std::move(k)); });
}

void WebSocketConnection::StopKeepalive() {
  asio::post(impl_->strand, [impl = impl_] { impl->StopKeepalive(); });
}

void WebSocketConnection::Close() {
  asio::post(impl_->strand, [impl = impl_] { impl->Shutdown(Error(kClosedLocally)); });
}

void WebSocketConnection::Abort() { Close(); }

bool WebSocketConnection::Compressed() const { return impl_->compressed.load(); }

}  // namespace strandel::net
