#pragma once

// One session with the controller over a dialled connection: the welcome,
// the subscription and its confirmation, the two outgoing queues (protocol
// frames before data batches), reading and writing, the unsubscribe and
// the close frame. Confirmed server commands go to the command sink; the
// session never looks into them.
//
// Neither reading nor writing needs a thread of the session's own. The
// connection hands each message over on its io thread; a server command
// goes on to the session's command worker (a thread only while a command
// runs), and reading holds until it is handled, so a slow command holds
// back the frames behind it, as the controller expects. A queued frame is
// handed to the connection, whose io thread reports back and takes the
// next one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actioncable/actioncable.h"
#include "base/error.h"
#include "base/sync.h"
#include "client/command_sink.h"
#include "client/device_context.h"
#include "client/dialer.h"
#include "client/link.h"
#include "client/tasks/worker.h"

namespace strandel::client {

// The error every wait returns when the stop signal fired.
base::Error StopError();

// What the status file shows of a session.
struct SessionFigures {
  size_t protocolFrames = 0;
  size_t dataFrames = 0;
  size_t capacity = 0;
  // When the last batch was written (seconds since the epoch; 0 before
  // the first).
  int64_t lastBatch = 0;
};

class Session final : public SessionLink {
 public:
  static constexpr size_t kQueueCapacity = 1000;

  // `dialed.conn` may be null (tests): frames then stay queued and only
  // Receive brings messages in. `stop` must outlive the session.
  Session(DeviceContext& device, Dialed dialed, const base::OneShot& stop);
  // Closes what Close has not.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading, waits for the welcome (15 s), subscribes and waits for
  // the confirmation (120 s). Server commands go to `commands` from then
  // on; it must outlive the session's reading (Close ends it).
  [[nodiscard]] base::Status Open(CommandSink& commands);
  // One message from the controller, as the connection hands it over.
  // Returns false when a server command went to the command worker:
  // reading then holds until it is handled.
  bool Receive(std::string_view bytes);
  // Whether the connection was lost (or a reconnect was asked for).
  const base::OneShot& Lost() const { return lost_; }
  // Keepalive pings every `period`, and the connection dropped, as a lost
  // one, once nothing at all arrived from the controller for `silenceLimit`.
  // Both run on the connection's io thread until StopKeepalive or the end of
  // the connection, so no thread of the device's wakes for them.
  void StartKeepalive(base::Clock::duration period, std::chrono::seconds silenceLimit);
  void StopKeepalive();
  // Notified by every queue and signal of the session; the run's tasks wait
  // on it.
  base::Waker& Waker() { return waker_; }
  // Unsubscribes when subscribed, sends close frame 1000 "shutdown" and
  // ends reading and writing; the session's frames still queued are
  // dropped.
  void Close();

  SessionFigures Figures() const;

  // SessionLink
  bool QueueFrame(std::string frame, std::chrono::milliseconds wait) override;
  base::Status QueueBatch(const std::vector<json::Value>& items,
                          std::function<void()> onWritten = {}) override;
  void Reconnect(const std::string& reason) override;
  std::string Host() const override { return host_; }
  const base::OneShot& Stop() const override { return stop_; }
  const base::OneShot& Ended() const override { return ended_; }
  base::Logger& Log() override { return device_.logger; }

 private:
  struct DataFrame {
    std::string bytes;
    std::function<void()> onWritten;
  };

  base::Status waitForWelcome();
  base::Status subscribe();
  void unsubscribe();
  // On the io thread: a message or the end of reading.
  bool OnReceived(base::Result<std::string> msg);
  struct Outgoing {
    std::string bytes;
    std::function<void()> done;
    bool data = false;
  };
  // Hands the next frame to the connection when none is being written.
  void Pump();
  bool TakeNext(Outgoing& out);
  void Write(Outgoing out);
  void OnWritten(const base::Status& st, size_t bytes, bool data, const std::function<void()>& done);
  // On the io thread, from the keepalive.
  void OnPinged(const base::Status& st);
  void OnSilent(base::Clock::duration silence);
  bool subscribed() const { return subscribed_.load(); }
  // Drops the connection at once, without a close frame: the run ends as a
  // lost connection.
  void Drop();

  DeviceContext& device_;
  const std::shared_ptr<net::WebSocketConnection> conn_;
  const std::string host_;
  const base::OneShot& stop_;
  CommandSink* commands_ = nullptr;

  // Declared before the queues and signals that notify it.
  base::Waker waker_;
  base::BoundedQueue<std::string> protocol_{kQueueCapacity, &waker_};
  base::BoundedQueue<DataFrame> data_{kQueueCapacity, &waker_};
  base::BoundedQueue<bool> welcome_{1, &waker_};
  base::OneShot confirmed_;
  base::OneShot lost_;
  base::OneShot ended_;
  std::vector<base::OneShot::Subscription> subs_;
  std::atomic<bool> subscribed_{false};
  // The writer side: whether a frame is with the connection, and whether
  // writing is over (closed, failed). Guarded by writeMu_.
  mutable std::mutex writeMu_;
  std::condition_variable writeIdle_;
  bool writing_ = false;
  bool writeOver_ = false;
  int64_t lastBatch_ = 0;
  bool closed_ = false;
  // What the connection's receiver and keepalive reach; cut off when the
  // session closes, so nothing arrives into a session that is going.
  struct Reception {
    std::mutex mu;
    Session* session = nullptr;
  };
  std::shared_ptr<Reception> reception_ = std::make_shared<Reception>();
  // Runs the server commands; last, so it ends before what they use.
  std::optional<Worker> commandWorker_;
};

}  // namespace strandel::client
