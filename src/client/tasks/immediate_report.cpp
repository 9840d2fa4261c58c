#include "client/tasks/immediate_report.h"

#include "base/stack.h"
#include "telemetry/ingest.h"

namespace strandel::client {

ImmediateReport::ImmediateReport(SessionLink& link, DeviceSide& side, Worker& worker,
                                 std::chrono::steady_clock::time_point start) {
  worker.Post([&link, &side, start] {
    base::Logger& log = link.Log();
    const int64_t uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    auto items = side.ImmediateItems(uptime);
    telemetry::EncodedBatch batch =
        telemetry::EncodeItems(items, [&log](const json::Value&, const base::Error& err) {
          log.Printf("Failed to encode immediate ingest: %s", err.Message().c_str());
        });
    // Exactly one batch per session, even when every item was left out.
    if (auto st = link.QueueBatch(batch.items); !st) {
      log.Printf("Failed to send immediate ingests: %s", st.error().Message().c_str());
    } else {
      log.Printf("Sent %d immediate ingests after subscription [%s]", static_cast<int>(batch.items.size()),
                 telemetry::JoinNames(batch.names).c_str());
    }
    // The documents' collection went deep; the worker may live on.
    base::ReleaseUnusedStack();
  });
}

}  // namespace strandel::client
