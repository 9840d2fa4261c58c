#include "client/session.h"

#include <cmath>
#include <thread>

#include "base/format.h"
#include "base/testing_time.h"
#include "certmgr/store.h"
#include "net/websocket.h"
#include "safeapply/safeapply.h"

namespace strandel::client {

using base::Clock;
using base::Error;
using base::Status;

base::Error StopError() { return base::Error("context canceled", base::ErrorKind::kStopped); }

namespace {

constexpr auto kWelcomeTimeout = std::chrono::seconds(15);
constexpr auto kConfirmationTimeout = std::chrono::seconds(120);
constexpr auto kQueueWait = std::chrono::seconds(5);
constexpr auto kUnsubscribeWait = std::chrono::milliseconds(500);
constexpr auto kUnsubscribeGrace = std::chrono::milliseconds(100);
constexpr auto kCloseDeadline = std::chrono::seconds(1);
constexpr auto kPingDeadline = std::chrono::seconds(10);
// A frame with the connection when the session closes finishes or fails
// within the close frame's deadline; this only keeps a broken io thread
// from wedging the run.
constexpr auto kWriteSettle = std::chrono::seconds(5);

std::string RoundedSeconds(Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  return base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(std::llround(secs))));
}

}  // namespace

Session::Session(DeviceContext& device, Dialed dialed, const base::OneShot& stop)
    : device_(device), conn_(std::move(dialed.conn)), host_(std::move(dialed.host)), stop_(stop) {
  // Waits for "the first of several things" sleep on the waker; the signals
  // wake it when they fire, the queues when something is pushed.
  subs_.push_back(stop_.Subscribe(&waker_));
  subs_.push_back(confirmed_.Subscribe(&waker_));
  subs_.push_back(lost_.Subscribe(&waker_));
  subs_.push_back(ended_.Subscribe(&waker_));
  commandWorker_.emplace();
}

Session::~Session() { Close(); }

Status Session::Open(CommandSink& commands) {
  commands_ = &commands;
  if (conn_) {
    reception_->session = this;
    conn_->Receive([rx = reception_](base::Result<std::string> msg) {
      std::lock_guard lock(rx->mu);
      return rx->session != nullptr && rx->session->OnReceived(std::move(msg));
    });
  }
  if (auto st = waitForWelcome(); !st) return Error::Wrap("wait for welcome", st.error());
  if (auto st = subscribe(); !st) return Error::Wrap("subscribe", st.error());
  return base::Ok();
}

Status Session::waitForWelcome() {
  const auto deadline = Clock::now() + base::ScaledBound(kWelcomeTimeout);
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (welcome_.TryPop()) {
      device_.logger.Print("📨 Received welcome message");
      return base::Ok();
    }
    if (stop_.Fired()) return StopError();
    if (Clock::now() >= deadline) return Error("welcome message timeout (15s)", base::ErrorKind::kTimeout);
    waker_.WaitChange(seen, deadline);
  }
}

Status Session::subscribe() {
  const std::string& serial = device_.config->AP.SerialNumber;
  auto msg = actioncable::NewSubscribeMessage(actioncable::kChannelName, serial);
  if (!msg) return Error::Wrap("create subscribe message", msg.error());
  if (!protocol_.Push(actioncable::Serialize(*msg), kQueueWait, &stop_)) {
    if (stop_.Fired()) return StopError();
    return Error("subscribe send timeout", base::ErrorKind::kTimeout);
  }
  Pump();
  device_.logger.Printf("📤 Sent subscription request for channel %s (%s)",
                        std::string(actioncable::kChannelName).c_str(), serial.c_str());
  const auto start = Clock::now();
  const auto deadline = start + base::ScaledBound(kConfirmationTimeout);
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (confirmed_.Fired()) {
      const auto elapsed = Clock::now() - start;
      if (elapsed > std::chrono::seconds(5)) {
        device_.logger.Printf("✅ Subscription confirmed after %s", RoundedSeconds(elapsed).c_str());
      }
      return base::Ok();
    }
    if (stop_.Fired()) return StopError();
    if (Clock::now() >= deadline) {
      device_.logger.Printf("❌ Subscription timeout after %s (120s limit)",
                            RoundedSeconds(Clock::now() - start).c_str());
      return Error("subscription confirmation timeout (120s)", base::ErrorKind::kTimeout);
    }
    waker_.WaitChange(seen, deadline);
  }
}

void Session::unsubscribe() {
  auto msg = actioncable::NewUnsubscribeMessage(actioncable::kChannelName, device_.config->AP.SerialNumber);
  if (!msg) {
    device_.logger.Printf("Failed to unsubscribe: %s",
                          Error::Wrap("create unsubscribe message", msg.error()).Message().c_str());
    return;
  }
  if (!protocol_.Push(actioncable::Serialize(*msg), kUnsubscribeWait)) {
    device_.logger.Print("Failed to unsubscribe: unsubscribe send timeout");
    return;
  }
  Pump();
  device_.logger.Print("📤 Sent unsubscribe request");
  // Gives the frame the chance to leave before the close frame.
  std::this_thread::sleep_for(kUnsubscribeGrace);
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  // No keepalive ping may follow the close frame (the run's keepalive task
  // normally ended it already).
  StopKeepalive();
  if (subscribed()) unsubscribe();
  {
    // Nothing more of ours goes out after the close frame.
    std::lock_guard lock(writeMu_);
    writeOver_ = true;
  }
  if (conn_) {
    (void)conn_->WriteClose(1000, "shutdown", Clock::now() + kCloseDeadline);
    conn_->Close();
  }
  subscribed_ = false;
  {
    // The frame still with the connection reports back on the io thread,
    // into this object: it must have done so before the session goes.
    std::unique_lock lock(writeMu_);
    writeIdle_.wait_for(lock, kWriteSettle, [this] { return !writing_; });
  }
  ended_.Fire();
  {
    // Whatever the connection still hands over goes nowhere from here.
    std::lock_guard lock(reception_->mu);
    reception_->session = nullptr;
  }
  // Waits for the command under way (it sees the end signal).
  commandWorker_.reset();
}

bool Session::OnReceived(base::Result<std::string> msg) {
  if (!msg) {
    const Error* closed = msg.error().Find(base::ErrorKind::kClosed);
    if (closed != nullptr && closed->Code() != 1000 && closed->Code() != 1001) {
      device_.logger.Printf("❌ Read error: %s", msg.error().Message().c_str());
    }
    lost_.Fire();
    return false;
  }
  // A session that is ending takes no more messages; reading holds, and the
  // close frame's own exchange reads what is left.
  if (ended_.Fired() || stop_.Fired()) return false;
  // Anything from the controller (its pings come every few seconds) shows
  // that a configuration applied earlier left the path to it up.
  if (device_.guard != nullptr) device_.guard->Reached();
  return Receive(*msg);
}

// Under writeMu_: the next frame to go out, if any may go now.
bool Session::TakeNext(Outgoing& out) {
  if (writeOver_ || !conn_) return false;
  if (std::optional<std::string> f = protocol_.TryPop()) {
    out = Outgoing{std::move(*f), {}, false};
    return true;
  }
  // After the stop signal only protocol frames still go out, so the
  // unsubscribe reaches the server before the close frame.
  if (!subscribed() || stop_.Fired()) return false;
  std::optional<DataFrame> d = data_.TryPop();
  if (!d) return false;
  out = Outgoing{std::move(d->bytes), std::move(d->onWritten), true};
  return true;
}

void Session::Pump() {
  Outgoing out;
  {
    std::lock_guard lock(writeMu_);
    if (writing_ || !TakeNext(out)) return;
    writing_ = true;
  }
  Write(std::move(out));
}

void Session::Write(Outgoing out) {
  const size_t bytes = out.bytes.size();
  conn_->WriteTextAsync(std::move(out.bytes),
                        [this, bytes, data = out.data, done = std::move(out.done)](const base::Status& st) {
                          OnWritten(st, bytes, data, done);
                        });
}

// On the connection's io thread. Close waits for the writer to be idle and
// may then destroy the session at once: the last touch of this object is
// the notification made under writeMu_.
void Session::OnWritten(const base::Status& st, size_t bytes, bool data, const std::function<void()>& done) {
  if (!st) {
    device_.logger.Printf("❌ Write error: %s", st.error().Message().c_str());
    lost_.Fire();
    std::lock_guard lock(writeMu_);
    writing_ = false;
    writeOver_ = true;
    writeIdle_.notify_all();
    return;
  }
  SessionStats& stats = device_.Stats();
  stats.framesSent.fetch_add(1, std::memory_order_relaxed);
  stats.bytesSent.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  if (done) done();
  Outgoing next;
  {
    std::lock_guard lock(writeMu_);
    // Only noted here; the status refresh puts it in the status file, so
    // the io thread never waits on the file system.
    if (data) lastBatch_ = certmgr::CertClockNow();
    // The next frame goes out while the writer still counts as busy.
    if (!TakeNext(next)) {
      writing_ = false;
      writeIdle_.notify_all();
      return;
    }
  }
  Write(std::move(next));
}

SessionFigures Session::Figures() const {
  SessionFigures f{protocol_.Size(), data_.Size(), kQueueCapacity, 0};
  std::lock_guard lock(writeMu_);
  f.lastBatch = lastBatch_;
  return f;
}

bool Session::QueueFrame(std::string frame, std::chrono::milliseconds wait) {
  if (!protocol_.Push(std::move(frame), wait, &stop_)) return false;
  Pump();
  return true;
}

Status Session::QueueBatch(const std::vector<json::Value>& items, std::function<void()> onWritten) {
  auto msg =
      actioncable::NewBatchIngestMessage(actioncable::kChannelName, device_.config->AP.SerialNumber, items);
  if (!msg) return Error::Wrap("create batch ingest", msg.error());
  if (!data_.Push(DataFrame{actioncable::Serialize(*msg), std::move(onWritten)}, kQueueWait, &stop_)) {
    if (stop_.Fired()) return StopError();
    return Error("send timeout", base::ErrorKind::kTimeout);
  }
  Pump();
  return base::Ok();
}

void Session::StartKeepalive(Clock::duration period, std::chrono::seconds silenceLimit) {
  if (!conn_) return;
  net::WebSocketConnection::Keepalive k;
  k.period = period;
  k.pingDeadline = kPingDeadline;
  k.pinged = [rx = reception_](const base::Status& st) {
    std::lock_guard lock(rx->mu);
    if (rx->session != nullptr) rx->session->OnPinged(st);
  };
  k.silenceLimit = silenceLimit;
  k.silent = [rx = reception_](Clock::duration silence) {
    std::lock_guard lock(rx->mu);
    if (rx->session != nullptr) rx->session->OnSilent(silence);
  };
  conn_->StartKeepalive(std::move(k));
}

void Session::StopKeepalive() {
  if (conn_) conn_->StopKeepalive();
}

void Session::OnPinged(const base::Status& st) {
  if (!st) {
    device_.logger.Printf("❌ Ping error: %s", st.error().Message().c_str());
    lost_.Fire();
    return;
  }
  device_.logger.Print("📡 Sent keepalive ping");
}

void Session::OnSilent(Clock::duration silence) {
  // The session ends as a lost connection; the run's wait ends with it.
  device_.logger.Printf(
      "🔌 Nothing received from the controller for %s; dropping the silent connection",
      base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence)).c_str());
  Drop();
}

void Session::Reconnect(const std::string& reason) {
  device_.logger.Printf("🔁 Triggering reconnect: %s", reason.c_str());
  Drop();
}

void Session::Drop() {
  if (conn_) conn_->Abort();
  lost_.Fire();
}

bool Session::Receive(std::string_view bytes) {
  base::Logger& log = device_.logger;
  auto parsed = actioncable::ParseMessage(bytes);
  if (!parsed) {
    log.Printf("Failed to parse message: %s", parsed.error().Message().c_str());
    return true;
  }
  const actioncable::Message& msg = *parsed;
  const std::string& type = msg.Type;

  if (type.empty()) {
    if (msg.Msg.empty()) return true;
    auto cmd = actioncable::ParseServerCommand(msg);
    if (!cmd) {
      log.Printf("Failed to parse server command: %s", cmd.error().Message().c_str());
      return true;
    }
    if (!subscribed()) {
      // Only the type: the data may carry configuration that must not reach a log.
      log.Printf("Blocked incoming server command because subscription is not confirmed: %s",
                 cmd->Type.c_str());
      return true;
    }
    if (commands_ == nullptr) return true;
    commandWorker_->Post([this, cmd = std::move(*cmd)] {
      commands_->Handle(cmd);
      if (conn_) conn_->ResumeReading();
    });
    return false;
  }
  if (type == actioncable::kTypePing) return true;
  if (type == actioncable::kTypeWelcome) {
    (void)welcome_.TryPush(true);
    return true;
  }
  if (type == actioncable::kTypeConfirmSubscription) {
    // Batches queued before the confirmation describe a session the server
    // never saw; they are dropped, and only then are batches written.
    int flushed = 0;
    while (data_.TryPop()) ++flushed;
    if (flushed > 0) log.Printf("Flushed %d stale data item(s) on subscription", flushed);
    subscribed_ = true;
    confirmed_.Fire();
    log.Print("✅ Subscription confirmed!");
    Pump();
    return true;
  }
  if (type == actioncable::kTypeRejectSubscription) {
    log.Print("❌ Subscription rejected!");
    return true;
  }
  log.Printf("📨 Received: %s", type.c_str());
  return true;
}

}  // namespace strandel::client
