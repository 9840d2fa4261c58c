#pragma once

// What the session's tasks and command handlers may do with the session
// they serve, and no more: queue frames, ask for a reconnect, and
// read the host, the session's signals and its logger. Tests give them a
// fake.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"

namespace strandel::client {

class SessionLink {
 public:
  virtual ~SessionLink() = default;

  // Queues a protocol frame (a reply to a command); protocol frames leave
  // before any queued batch. Waits up to `wait` for room; false when none
  // came or the stop signal fired.
  virtual bool QueueFrame(std::string frame, std::chrono::milliseconds wait) = 0;
  // Queues one "batch_ingest" frame of wire items. `onWritten`, when given,
  // runs once the frame is on the connection (never, when the session ends
  // first); it must be quick. Errors: the stop signal fired (kStopped), the
  // queue stayed full for 5 s ("send timeout").
  virtual base::Status QueueBatch(const std::vector<json::Value>& items,
                                  std::function<void()> onWritten = {}) = 0;
  // Drops the connection without a close frame, so the run ends as
  // "connection lost" and the next run connects afresh.
  virtual void Reconnect(const std::string& reason) = 0;
  // The controller host the session reached.
  virtual std::string Host() const = 0;
  // The run's stop signal (the agent is stopping).
  virtual const base::OneShot& Stop() const = 0;
  // Fires when the session is over (closed or lost); bounds what may still
  // finish after the stop signal.
  virtual const base::OneShot& Ended() const = 0;
  virtual base::Logger& Log() = 0;
};

// Queues a batch of the one wire item, moved in: a braced list would copy
// the item with its encoded output.
inline base::Status QueueOne(SessionLink& link, json::Value item) {
  std::vector<json::Value> items;
  items.push_back(std::move(item));
  return link.QueueBatch(items);
}

}  // namespace strandel::client
