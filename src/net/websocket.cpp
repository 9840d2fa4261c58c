#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/stack.h"
#include "base/sync.h"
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
// The text that marks an error as a TLS alert received from the peer; its
// code is the alert's number (see PeerTlsAlert).
constexpr const char* kRemoteAlertPrefix = "remote error: ";

// The close code's name as WebSocket libraries commonly print it.
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}

Error CloseError(int code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code) + CloseCodeName(code);
  if (!reason.empty()) text += ": " + reason;
  return Error(std::move(text), ErrorKind::kClosed, code);
}

// Text of a transport error; OpenSSL's reason strings are clearer than
// Asio's "stream truncated" wrappers for the common cases.
std::string ErrorText(const beast::error_code& ec) {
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

struct WebSocketConnection::Impl {
  enum class WriteKind { kText, kPing, kClose };
  struct WriteOp {
    WriteKind kind = WriteKind::kText;
    std::string data;
    uint16_t code = 0;
    std::promise<base::Status> done;
    std::optional<asio::steady_timer> deadline;
    bool started = false;
    bool finished = false;
    bool timedOut = false;
  };

  explicit Impl(const WebSocketDialOptions& o)
      : options(o), strand(asio::make_strand(ioc)), work(asio::make_work_guard(ioc)) {
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    asio::post(strand, [this] { Shutdown(Error(kClosedLocally)); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // ---- dial (io thread) ----------------------------------------------------

  void StartDial(std::promise<base::Status>* result, std::shared_ptr<base::Waker> waker, const Endpoints& endpoints,
                 Clock::time_point deadline) {
    dialResult = result;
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
    dialTimer->async_wait([this](beast::error_code ec) {
      if (ec || dialResult == nullptr) return;
      dialTimedOut = true;
      AbortSocket();
    });

    ws->next_layer().AsyncConnect(endpoints, [this](beast::error_code ec) {
      if (ec) {
        return FinishDial(DialStepError("dial tcp " + options.host + ":" + std::to_string(options.port), ec));
      }
      beast::error_code ignored;
      ws->next_layer().socket().set_option(tcp::no_delay(true), ignored);
      ws->next_layer().AsyncHandshake([this](beast::error_code ec2) {
        if (ec2) return FinishDial(DialStepError("tls handshake", ec2));
        OnTlsReady();
      });
    });
  }

  void OnTlsReady() {
    // The upgrade names the port as it was asked for, like a browser would
    // for a URL that spells it out.
    hostHeader = options.host + ":" + std::to_string(options.port);
    ws->async_handshake(upgradeResponse, hostHeader, options.path, [this](beast::error_code ec) {
      if (ec) {
        // Only errors of the websocket category come from a parsed answer;
        // a transport failure leaves the response object untouched and its
        // status meaningless.
        const bool answered = ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
        const unsigned status = upgradeResponse.result_int();
        if (answered && status != 0 && !dialTimedOut && !dialStopped) {
          return FinishDial(Error("websocket: bad handshake", ErrorKind::kHttpStatus, static_cast<int>(status)));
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
      // What this side offered is in the options; what was agreed is only
      // in the answer's extension header.
      const auto ext = upgradeResponse[beast::http::field::sec_websocket_extensions];
      compressed = ext.find("permessage-deflate") != beast::string_view::npos;
      FinishDial(base::Ok());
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
    // An alert from the peer (a certificate it refuses, most of all) is
    // kept recognisable, so the session can tell a rejected certificate
    // from a network failure. With TLS 1.3 the server judges the client
    // certificate after the client's side of the handshake is done, so its
    // alert arrives while the upgrade is read: both steps come here.
    if (const int alert = PeerAlert(ec); alert >= 0) {
      return Error::Wrap(step, Error(std::string(kRemoteAlertPrefix) + ErrorText(ec), ErrorKind::kGeneric, alert));
    }
    return Error(step + ": " + ErrorText(ec));
  }

  void FinishDial(base::Status st) {
    if (dialResult == nullptr) return;
    if (dialTimer) dialTimer->cancel();
    if (!st) {
      broken = st.error();
      AbortSocket();
    }
    auto* r = dialResult;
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

  void StartRead(std::promise<base::Result<std::string>>* result) {
    if (broken) return result->set_value(*broken);
    if (reading) return result->set_value(Error("concurrent read"));
    reading = true;
    ws->async_read(readBuf, [this, result](beast::error_code ec, size_t) {
      reading = false;
      if (ec) return result->set_value(ReadError(ec));
      std::string msg(static_cast<const char*>(readBuf.data().data()), readBuf.size());
      readBuf.consume(readBuf.size());
      // One large message must not pin its buffer for the rest of the session.
      if (readBuf.capacity() > 8 * options.bufferBytes) {
        readBuf.shrink_to_fit();
        readBuf.reserve(options.bufferBytes);
      }
      result->set_value(std::move(msg));
    });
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
    Error e(ErrorText(ec));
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
      op->deadline->async_wait([this, op](beast::error_code ec) {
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
    auto onDone = [this, op](beast::error_code ec, size_t = 0) { OnWriteDone(op, ec); };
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
      Error e = broken ? *broken : Error(ErrorText(ec));
      Finish(*op, e);
      return Shutdown(e);
    }
    Finish(*op, base::Ok());
    StartNextWrite();
  }

  static void Finish(WriteOp& op, base::Status st) {
    if (op.finished) return;
    op.finished = true;
    if (op.deadline) op.deadline->cancel();
    op.done.set_value(std::move(st));
  }

  // ---- teardown (io thread) ------------------------------------------------

  // Marks the connection unusable: queued writes fail, the socket closes so
  // pending reads and writes complete with errors.
  void Shutdown(const Error& why) {
    if (!broken) broken = why;
    if (dialResult != nullptr) CancelDial();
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
  asio::io_context ioc{1};
  Strand strand;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<Stream> ws;
  std::optional<asio::steady_timer> dialTimer;
  websocket::response_type upgradeResponse;
  std::string hostHeader;
  std::promise<base::Status>* dialResult = nullptr;
  // Shared: the caller may return as soon as the result is set.
  std::shared_ptr<base::Waker> dialWaker;
  bool dialTimedOut = false;
  bool dialStopped = false;
  bool reading = false;
  beast::flat_buffer readBuf;
  std::deque<std::shared_ptr<WriteOp>> writes;
  std::optional<Error> broken;
  std::atomic<bool> compressed{false};
  std::thread thread;
};

int PeerTlsAlert(const base::Error& error) {
  const std::string_view prefix = kRemoteAlertPrefix;
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Kind() == ErrorKind::kGeneric && e->Message().compare(0, prefix.size(), prefix) == 0) return e->Code();
  }
  return -1;
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() = default;

base::Result<std::shared_ptr<WebSocketConnection>> WebSocketConnection::Dial(const WebSocketDialOptions& options,
                                                                              const base::OneShot* stop) {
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

  auto impl = std::make_unique<Impl>(options);
  impl->readBuf.reserve(options.bufferBytes);
  std::promise<base::Status> result;
  auto fut = result.get_future();

  auto waker = std::make_shared<base::Waker>();
  std::optional<base::OneShot::Subscription> sub;
  if (stop != nullptr) sub.emplace(stop->Subscribe(waker.get()));
  Impl* raw = impl.get();
  asio::post(raw->strand, [raw, &result, waker, &endpoints, deadline] {
    raw->StartDial(&result, waker, *endpoints, deadline);
  });

  bool cancelled = false;
  for (;;) {
    const uint64_t seen = waker->Epoch();
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    if (!cancelled && stop != nullptr && stop->Fired()) {
      cancelled = true;
      asio::post(raw->strand, [raw] { raw->CancelDial(); });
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

  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

base::Result<std::string> WebSocketConnection::Read() {
  std::promise<base::Result<std::string>> result;
  auto fut = result.get_future();
  Impl* raw = impl_.get();
  asio::post(raw->strand, [raw, &result] { raw->StartRead(&result); });
  return fut.get();
}

namespace {

base::Status RunWrite(WebSocketConnection::Impl* impl, std::shared_ptr<WebSocketConnection::Impl::WriteOp> op,
                      std::optional<WebSocketConnection::Clock::time_point> deadline) {
  auto fut = op->done.get_future();
  asio::post(impl->strand, [impl, op, deadline] { impl->Enqueue(op, deadline); });
  return fut.get();
}

}  // namespace

base::Status WebSocketConnection::WriteText(std::string data) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kText;
  op->data = std::move(data);
  return RunWrite(impl_.get(), op, std::nullopt);
}

base::Status WebSocketConnection::WritePing(Clock::time_point deadline) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kPing;
  return RunWrite(impl_.get(), op, deadline);
}

base::Status WebSocketConnection::WriteClose(uint16_t code, std::string reason, Clock::time_point deadline) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->kind = Impl::WriteKind::kClose;
  op->code = code;
  op->data = std::move(reason);
  return RunWrite(impl_.get(), op, deadline);
}

void WebSocketConnection::Close() {
  Impl* raw = impl_.get();
  asio::post(raw->strand, [raw] { raw->Shutdown(Error(kClosedLocally)); });
}

void WebSocketConnection::Abort() { Close(); }

bool WebSocketConnection::Compressed() const { return impl_->compressed.load(); }

}  // namespace strandel::net
