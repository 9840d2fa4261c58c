#include <cmath>

#include "base/format.h"
#include "base/stack.h"
#include "base/testing_time.h"
#include "certmgr/store.h"
#include "client/client.h"
#include "client/status.h"
#include "net/websocket.h"
#include "safeapply/safeapply.h"

namespace strandel::client {

using base::Clock;
using base::Error;
using base::Status;

namespace {

constexpr auto kWelcomeTimeout = std::chrono::seconds(15);
constexpr auto kConfirmationTimeout = std::chrono::seconds(120);
constexpr auto kQueueWait = std::chrono::seconds(5);
constexpr auto kUnsubscribeWait = std::chrono::milliseconds(500);
constexpr auto kUnsubscribeGrace = std::chrono::milliseconds(100);
constexpr auto kCloseDeadline = std::chrono::seconds(1);
constexpr auto kPingDeadline = std::chrono::seconds(10);
constexpr auto kLongWait = std::chrono::hours(1);

std::string RoundedSeconds(Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  return base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(std::llround(secs))));
}

}  // namespace

Status Client::Run(const base::OneShot& stop) {
  // Every wait of the run also ends when the stop signal fires.
  auto stopSub = stop.Subscribe(&waker_);
  stop_ = &stop;
  notePhase(SessionStats::kConnecting);
  auto finish = [this](Status st) {
    {
      std::unique_lock lock(mu_);
      connected_ = false;
      subscribed_ = false;
    }
    StatusBoard::Get().SessionDown(st ? std::string() : st.error().Message());
    return st;
  };

  if (auto st = RegisterCertificates(stop); !st) return finish(Error::Wrap("register certificates", st.error()));
  reportCertificate();
  if (auto st = Connect(stop); !st) return finish(Error::Wrap("connect", st.error()));

  reader_ = std::thread([this, &stop] { readLoop(stop); });
  writer_ = std::thread([this, &stop] { writeLoop(stop); });

  if (auto st = waitForWelcome(stop); !st) {
    cleanup();
    return finish(Error::Wrap("wait for welcome", st.error()));
  }
  if (auto st = subscribe(stop); !st) {
    cleanup();
    return finish(Error::Wrap("subscribe", st.error()));
  }

  logger_.Printf("✅ Connected to %s! MAC: %s, Model: %s", connectedHost().c_str(),
                 config_->AP.MACAddress.c_str(), config_->AP.Model.c_str());
  StatusBoard::Get().SessionUp(connectedHost());
  notePhase(SessionStats::kConnected);
  // The periodic reports of the session start here.
  monitor_ = std::thread([this, &stop] { monitoringLoop(stop); });
  upkeep_ = std::thread([this] { upkeepLoop(); });

  // The run's deep part (enrolment, TLS set-up) is over; from here this
  // thread only waits.
  base::ReleaseUnusedStack();
  Status result = awaitShutdown(stop);
  cleanup();
  return finish(std::move(result));
}

Status Client::waitForWelcome(const base::OneShot& stop) {
  const auto deadline = Clock::now() + base::ScaledBound(kWelcomeTimeout);
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (welcomeChan_.TryPop()) {
      logger_.Print("📨 Received welcome message");
      return base::Ok();
    }
    if (stop.Fired()) return StopError();
    if (Clock::now() >= deadline) return Error("welcome message timeout (15s)", base::ErrorKind::kTimeout);
    waker_.WaitChange(seen, deadline);
  }
}

Status Client::subscribe(const base::OneShot& stop) {
  auto msg = actioncable::NewSubscribeMessage(actioncable::kChannelName, config_->AP.SerialNumber);
  if (!msg) return Error::Wrap("create subscribe message", msg.error());
  std::string frame = actioncable::Serialize(*msg);
  if (!sendChan_.Push(std::move(frame), kQueueWait, &stop)) {
    if (stop.Fired()) return StopError();
    return Error("subscribe send timeout", base::ErrorKind::kTimeout);
  }
  logger_.Printf("📤 Sent subscription request for channel %s (%s)", std::string(actioncable::kChannelName).c_str(),
                 config_->AP.SerialNumber.c_str());
  if (auto st = waitForSubscriptionConfirmation(stop); !st) return st;
  // Rollbacks from before the session, and any that happen while it lasts.
  listenForRollbacks(true);
  reportRollback(stop);

  std::lock_guard lock(immediateMu_);
  if (!immediate_.joinable()) {
    immediate_ = std::thread([this, &stop] {
      sendImmediateIngests(stop);
      // The thread is joined only when the session ends; until then its
      // stack keeps what the documents' collection touched.
      base::ReleaseUnusedStack();
    });
  }
  return base::Ok();
}

Status Client::waitForSubscriptionConfirmation(const base::OneShot& stop) {
  const auto start = Clock::now();
  const auto deadline = start + base::ScaledBound(kConfirmationTimeout);
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (subscribedChan_.Fired()) {
      const auto elapsed = Clock::now() - start;
      if (elapsed > std::chrono::seconds(5)) {
        logger_.Printf("✅ Subscription confirmed after %s", RoundedSeconds(elapsed).c_str());
      }
      return base::Ok();
    }
    if (stop.Fired()) return StopError();
    if (Clock::now() >= deadline) {
      logger_.Printf("❌ Subscription timeout after %s (120s limit)", RoundedSeconds(Clock::now() - start).c_str());
      return Error("subscription confirmation timeout (120s)", base::ErrorKind::kTimeout);
    }
    waker_.WaitChange(seen, deadline);
  }
}

Status Client::unsubscribe() {
  auto msg = actioncable::NewUnsubscribeMessage(actioncable::kChannelName, config_->AP.SerialNumber);
  if (!msg) return Error::Wrap("create unsubscribe message", msg.error());
  if (!sendChan_.Push(actioncable::Serialize(*msg), kUnsubscribeWait)) {
    return Error("unsubscribe send timeout", base::ErrorKind::kTimeout);
  }
  logger_.Print("📤 Sent unsubscribe request");
  // Gives the writer the chance to send it before the close frame.
  std::this_thread::sleep_for(kUnsubscribeGrace);
  return base::Ok();
}

Status Client::awaitShutdown(const base::OneShot& stop) {
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (stop.Fired()) {
      logger_.Print("Shutting down...");
      return base::Ok();
    }
    if (connErr_.Fired()) {
      logger_.Print("🔌 Connection lost — returning so the manager can reconnect");
      return Error("connection lost");
    }
    waker_.WaitChange(seen, Clock::now() + kLongWait);
  }
}

void Client::cleanup() {
  listenForRollbacks(false);
  if (subscribed()) {
    if (auto st = unsubscribe(); !st) logger_.Printf("Failed to unsubscribe: %s", st.error().Message().c_str());
  }
  {
    // Held across the close frame on purpose: nobody may pick up the
    // connection while it is being closed. The deadline bounds the hold.
    std::unique_lock lock(mu_);
    if (conn_) {
      (void)conn_->WriteClose(1000, "shutdown", Clock::now() + kCloseDeadline);
      conn_->Close();
    }
    connected_ = false;
    subscribed_ = false;
  }
  done_.Fire();
  joinTasks();
  // The writer is gone: what it wrote last is settled here.
  clearWrittenRollbacks();
}

void Client::readLoop(const base::OneShot& stop) {
  base::StackTrimmer trimmer;
  for (;;) {
    if (done_.Fired() || stop.Fired()) return;
    auto conn = currentConn();
    if (!conn) return;
    auto msg = conn->Read();
    if (msg) {
      // Anything from the controller (its pings come every few seconds)
      // shows that a configuration applied earlier left the path to it up.
      if (guard_ != nullptr) guard_->Reached();
      handleMessage(*msg);
      trimmer.MaybeRelease();
      continue;
    }
    const Error* closed = msg.error().Find(base::ErrorKind::kClosed);
    if (closed != nullptr && closed->Code() != 1000 && closed->Code() != 1001) {
      logger_.Printf("❌ Read error: %s", msg.error().Message().c_str());
    }
    signalConnErr();
    return;
  }
}

void Client::writeLoop(const base::OneShot& stop) {
  bool sawSubscribed = false;
  base::StackTrimmer trimmer;
  for (;;) {
    const uint64_t seen = waker_.Epoch();
    if (done_.Fired()) return;
    // After the stop signal only protocol frames still go out, so the
    // unsubscribe queued by the cleanup reaches the server before the close
    // frame; the writer ends when the cleanup fires done.
    const bool stopping = stop.Fired();
    const bool listenData = subscribed() && !stopping;
    std::optional<std::string> frame = sendChan_.TryPop();
    std::function<void()> onWritten;
    bool data = false;
    if (!frame && listenData) {
      if (std::optional<DataFrame> d = dataChan_.TryPop()) {
        frame = std::move(d->bytes);
        onWritten = std::move(d->onWritten);
        data = true;
      }
    }
    if (frame) {
      if (auto st = defaultWriteRaw(*frame); !st) {
        logger_.Printf("❌ Write error: %s", st.error().Message().c_str());
        signalConnErr();
        return;
      }
      if (stats_ != nullptr) {
        stats_->framesSent.fetch_add(1, std::memory_order_relaxed);
        stats_->bytesSent.fetch_add(static_cast<uint32_t>(frame->size()), std::memory_order_relaxed);
      }
      // Only noted here; the upkeep task puts it in the status file, so
      // the writer never waits on the file system.
      if (data) {
        const int64_t now = certmgr::CertClockNow();
        std::lock_guard lock(lastDataMu_);
        lastDataSent_ = now;
      }
      if (onWritten) onWritten();
      continue;
    }
    if (!sawSubscribed && subscribedChan_.Fired()) {
      // Now listening to the data queue as well.
      sawSubscribed = true;
      continue;
    }
    trimmer.MaybeRelease();
    waker_.WaitChange(seen, Clock::now() + kLongWait);
  }
}

Status Client::defaultWriteRaw(const std::string& bytes) {
  auto conn = currentConn();
  if (!conn) return base::Ok();
  return conn->WriteText(bytes);
}

Status Client::SendBatchIngest(const base::OneShot& stop, const std::vector<json::Value>& items,
                               std::function<void()> onWritten) {
  auto msg = actioncable::NewBatchIngestMessage(actioncable::kChannelName, config_->AP.SerialNumber, items);
  if (!msg) return Error::Wrap("create batch ingest", msg.error());
  if (!dataChan_.Push(DataFrame{actioncable::Serialize(*msg), std::move(onWritten)}, kQueueWait, &stop)) {
    if (stop.Fired()) return StopError();
    return Error("send timeout", base::ErrorKind::kTimeout);
  }
  return base::Ok();
}

void Client::sendKeepalive() {
  auto conn = currentConn();
  if (!conn) return;
  if (auto st = conn->WritePing(Clock::now() + kPingDeadline); !st) {
    logger_.Printf("❌ Ping error: %s", st.error().Message().c_str());
    signalConnErr();
    return;
  }
  logger_.Print("📡 Sent keepalive ping");
}

void Client::signalConnErr() { connErr_.Fire(); }

void Client::triggerReconnect(const std::string& reason) {
  logger_.Printf("🔁 Triggering reconnect: %s", reason.c_str());
  if (auto conn = currentConn()) conn->Abort();
  signalConnErr();
}

void Client::handleMessage(std::string_view bytes) {
  auto parsed = actioncable::ParseMessage(bytes);
  if (!parsed) {
    logger_.Printf("Failed to parse message: %s", parsed.error().Message().c_str());
    return;
  }
  const actioncable::Message& msg = *parsed;
  const std::string& type = msg.Type;

  if (type.empty()) {
    if (msg.Msg.empty()) return;
    auto cmd = actioncable::ParseServerCommand(msg);
    if (!cmd) {
      logger_.Printf("Failed to parse server command: %s", cmd.error().Message().c_str());
      return;
    }
    if (!subscribed()) {
      // Only the type: the data may carry configuration that must not reach a log.
      logger_.Printf("Blocked incoming server command because subscription is not confirmed: %s",
                     cmd->Type.c_str());
      return;
    }
    handleServerCommand(*stop_, *cmd);
    return;
  }
  if (type == actioncable::kTypePing) return;
  if (type == actioncable::kTypeWelcome) {
    (void)welcomeChan_.TryPush(true);
    return;
  }
  if (type == actioncable::kTypeConfirmSubscription) {
    // Batches queued before the confirmation describe a session the server
    // never saw; they are dropped, and only then does the writer start on
    // the data queue.
    int flushed = 0;
    while (dataChan_.TryPop()) ++flushed;
    if (flushed > 0) logger_.Printf("Flushed %d stale data item(s) on subscription", flushed);
    {
      std::unique_lock lock(mu_);
      subscribed_ = true;
    }
    subscribedChan_.Fire();
    logger_.Print("✅ Subscription confirmed!");
    return;
  }
  if (type == actioncable::kTypeRejectSubscription) {
    logger_.Print("❌ Subscription rejected!");
    return;
  }
  logger_.Printf("📨 Received: %s", type.c_str());
}

}  // namespace strandel::client
