#pragma once

// The controller client: one per run attempt. It owns the WebSocket
// connection, the outgoing queues, the run's one-shot events and the tasks
// of a session (reader, writer, monitoring, immediate ingests).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "actioncable/actioncable.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/testing_time.h"
#include "client/upgrade_schedule.h"
#include "config/config.h"
#include "pacing/pacing.h"
#include "safeapply/safeapply.h"
#include "simulated_ap/population.h"
#include "state/state.h"
#include "switch_device/env.h"

namespace strandel::net {
class IoPool;
class WebSocketConnection;
class TlsContext;
}

namespace strandel::certmgr {
class RejectionNote;
}

namespace strandel::client {

// The error every wait returns when the stop signal fired.
base::Error StopError();

// What a fleet's summary reads of one simulated device while its clients
// run. Counters are 32 bits and wrap: readers take differences over a short
// interval, and 32-bit MIPS has no 64-bit atomics.
struct SessionStats {
  enum Phase : int { kWaiting, kEnrolling, kConnecting, kConnected, kBackingOff, kStopped };
  std::atomic<int> phase{kWaiting};
  std::atomic<uint32_t> framesSent{0};
  std::atomic<uint32_t> bytesSent{0};
  std::atomic<uint32_t> reconnects{0};
  std::atomic<uint32_t> errors{0};
};

struct ClientOptions {
  // Receives the client's log lines instead of standard output (tests, and
  // the fleet's quiet devices).
  base::Logger::Sink logSink;
  // Counted into when set (the fleet); shared by every run of one device.
  SessionStats* stats = nullptr;
  // Keeps pushed configuration changes undoable until the controller is
  // reached after them; shared by every run of the process. None: changes
  // are applied without a rollback record.
  safeapply::Guard* guard = nullptr;
  // Runs the connections' stream work when set (the fleet's devices share
  // one); else each connection runs its own io thread.
  std::shared_ptr<net::IoPool> ioPool;
  // Carries the controller's refusal of the device's certificate to the
  // device's next run, which enrols afresh; one per device, shared by its
  // runs. None: a refusal is logged, not acted on.
  certmgr::RejectionNote* certRejection = nullptr;
};

class Client {
 public:
  static constexpr size_t kQueueCapacity = 1000;

  explicit Client(std::shared_ptr<config::Config> config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One session: certificates, connection, welcome, subscription, then
  // traffic until the stop signal (no error) or a lost connection ("connection
  // lost"). Called once per client.
  [[nodiscard]] base::Status Run(const base::OneShot& stop);

  // Ensures the certificate store, enrolling when a file is missing.
  [[nodiscard]] base::Status RegisterCertificates(const base::OneShot& stop);
  // Admission gate, mutual TLS and the candidate hosts in order.
  [[nodiscard]] base::Status Connect(const base::OneShot& stop);

  // Queues one "batch_ingest" frame of wire items for the writer;
  // onWritten, when given, runs on the writer's thread once the frame was
  // written to the connection (never, when the session ends first).
  [[nodiscard]] base::Status SendBatchIngest(const base::OneShot& stop, const std::vector<json::Value>& items,
                                             std::function<void()> onWritten = {});

  // ---- session internals, used by the client's other tasks -------------------
  void sendKeepalive();
  // Encodes generated items and queues them as one batch; an item whose
  // output cannot be encoded is left out. Failures are logged, not returned.
  void sendGeneratedItems(const base::OneShot& stop, std::vector<json::Value> items);
  // One periodic report: simulated churn events, then the telemetry document.
  void sendTelemetry(const base::OneShot& stop);
  // Drops the network connection without a close frame so the run ends as
  // "connection lost" and start-up builds a new client.
  void triggerReconnect(const std::string& reason);
  void signalConnErr();
  void handleMessage(std::string_view bytes);
  void awaitAdmission(const base::OneShot& stop);
  // (admitted, retry-after seconds)
  std::pair<bool, int64_t> fetchAdmission(const base::OneShot& stop, const std::string& host);

  // Hands a server command of the confirmed subscription to its handler.
  void handleServerCommand(const base::OneShot& stop, const actioncable::ServerCommand& command);
  // A "run_shell_command": the shell's output as a "shell_command_output"
  // reply, or the qualification report as one ingest item.
  void handleRunShellCommand(const base::OneShot& stop, const json::Object& data);
  // A "push_state": takes the state over and acts on it (endpoints,
  // rebalance, firmware report, agent upgrade, configuration and its diff).
  // `hasData` is false when the command carried no data object.
  void handlePushState(const base::OneShot& stop, const json::Object& data, bool hasData = true);
  // The simulated firmware-upgrade report for a newly pushed version.
  void emitFirmwareSequence(const base::OneShot& stop, const std::string& version);
  // Tells the controller that configurations it pushed were rolled back
  // because the controller was not reached after them. A report is kept
  // until its frame was written, and queued once per session.
  void reportRollback(const base::OneShot& stop);

  // Runs as its own task for the life of the session.
  void monitoringLoop(const base::OneShot& stop);
  // Runs once, as its own task, after the subscription is confirmed.
  void sendImmediateIngests(const base::OneShot& stop);
  // Runs as its own task while the session is up: renews the client
  // certificate when it is due and keeps the status file's queue depths
  // current.
  void upkeepLoop();
  // The store's certificate to the status file.
  void reportCertificate();

  base::Logger& logger() { return logger_; }
  config::Config& config() { return *config_; }
  state::DeviceState& deviceState() { return deviceState_; }
  simulated_ap::Generator& telemetryGen() { return *telemetryGen_; }
  const base::OneShot& done() const { return done_; }
  const base::OneShot& connErr() const { return connErr_; }
  std::chrono::steady_clock::time_point startTime() const { return startTime_; }
  bool subscribed() const;
  bool connected() const;
  std::string connectedHost() const;
  // The per-client waker every queue and event of this client notifies.
  base::Waker& waker() { return waker_; }
  // Where the telemetry collectors read the device: STRANDEL_DEVICE_ROOT and
  // the search path; their tools are killed when the client is done.
  switch_device::SwitchEnv deviceEnv() const;
  std::string serial() const { return config_->AP.SerialNumber; }

  // The frames waiting for the writer (tests and diagnostics).
  size_t pendingFrames() const { return sendChan_.Size(); }
  size_t pendingData() const { return dataChan_.Size(); }

 private:
  base::Status dialWithRetry(const base::OneShot& stop, const std::string& host, const net::TlsContext& tls,
                             std::shared_ptr<net::WebSocketConnection>& out);
  base::Status waitForWelcome(const base::OneShot& stop);
  base::Status subscribe(const base::OneShot& stop);
  base::Status waitForSubscriptionConfirmation(const base::OneShot& stop);
  base::Status unsubscribe();
  base::Status awaitShutdown(const base::OneShot& stop);
  void cleanup();
  void readLoop(const base::OneShot& stop);
  void writeLoop(const base::OneShot& stop);
  base::Status defaultWriteRaw(const std::string& bytes);
  std::shared_ptr<net::WebSocketConnection> currentConn() const;
  void listenForRollbacks(bool on);
  // Removes the reports whose frame the writer has written (none without
  // a guard).
  void clearWrittenRollbacks();
  void joinTasks();
  void notePhase(SessionStats::Phase phase) {
    if (stats_ != nullptr) stats_->phase.store(phase, std::memory_order_relaxed);
  }

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<net::WebSocketConnection> conn_;
  mutable std::shared_mutex mu_;  // guards conn_, connected_, connectedHost_, subscribed_
  bool connected_ = false;
  std::unique_ptr<simulated_ap::Generator> telemetryGen_;
  state::DeviceState deviceState_;
  std::string connectedHost_;
  std::string firmwareVersion_;

  // Declared before the queues and events that notify it.
  base::Waker waker_;
  // A data frame and what to do once it is written.
  struct DataFrame {
    std::string bytes;
    std::function<void()> onWritten;
  };
  base::BoundedQueue<std::string> sendChan_{kQueueCapacity, &waker_};
  base::BoundedQueue<DataFrame> dataChan_{kQueueCapacity, &waker_};
  base::OneShot done_;
  base::BoundedQueue<bool> welcomeChan_{1, &waker_};
  base::OneShot subscribedChan_;
  base::OneShot connErr_;
  std::vector<base::OneShot::Subscription> eventSubs_;
  std::chrono::steady_clock::time_point startTime_;
  bool subscribed_ = false;
  base::Logger logger_;
  // Runs the device's tools and controller shell commands.
  base::ProcessRunner runner_;
  safeapply::Guard* guard_ = nullptr;
  SessionStats* stats_ = nullptr;
  std::shared_ptr<net::IoPool> ioPool_;
  certmgr::RejectionNote* rejection_ = nullptr;
  // The configuration last reported in a "configuration_diff"; reader
  // thread only.
  std::optional<json::Object> lastConfig_;
  // Declared after the queues, done_ and the logger it uses, so it is
  // destroyed (and its waiting thread joined) before them.
  UpgradeScheduler upgrades_{
      *config_, logger_, done_,
      [](std::string_view mac, int32_t population) { return pacing::CalculateClientUpgradeDelay(mac, population); },
      [this](const std::string& reason) { triggerReconnect(reason); },
      [](std::chrono::seconds delay) { return std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(delay)); }};
  // The stop signal of the running session, for handlers called from the
  // reader; a signal that never fires until Run starts.
  base::OneShot noStop_;
  const base::OneShot* stop_ = &noStop_;

  std::thread reader_;
  std::thread writer_;
  std::thread monitor_;
  std::thread upkeep_;
  // When the writer last sent an ingest batch (seconds since the epoch).
  // A lock, not a 64-bit atomic: 32-bit MIPS has no such instruction and
  // would need libatomic's locks anyway.
  std::mutex lastDataMu_;
  int64_t lastDataSent_ = 0;
  // Rollback reports queued in this session, and whether the guard rolled
  // back something since the session began reporting.
  std::mutex rollbackMu_;
  std::vector<safeapply::Report> rollbacksQueued_;
  std::vector<safeapply::Report> rollbacksWritten_;
  std::atomic<bool> rollbackDue_{false};
  // Not waited for by the run; joined when the client is dropped, so it
  // never outlives the queues it writes to.
  std::thread immediate_;
  std::mutex immediateMu_;
};

// A new client for one run; construction cannot fail.
std::unique_ptr<Client> New(std::shared_ptr<config::Config> config, ClientOptions options = {});

}  // namespace strandel::client
