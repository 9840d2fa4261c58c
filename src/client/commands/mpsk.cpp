#include "client/commands/mpsk.h"

#include <cmath>
#include <set>

#include "base/format.h"

namespace strandel::client {

MpskSummary parseMpskUpdate(const json::Object& data) {
  MpskSummary s;
  if (const json::Value* v = data.if_contains("ssid"); v != nullptr && v->is_string()) {
    s.SSID = std::string(v->get_string().data(), v->get_string().size());
  }
  if (const json::Value* v = data.if_contains("full_sync"); v != nullptr && v->is_bool()) {
    s.fullSync = v->get_bool();
  }
  const json::Value* entries = data.if_contains("entries");
  if (entries == nullptr || !entries->is_array()) return s;
  s.entries = static_cast<int64_t>(entries->get_array().size());
  // Truncated doubles compare exactly, so every integer value counts once
  // whatever its magnitude (10 and 10.7 are the same VLAN).
  std::set<double> vlans;
  for (const json::Value& entry : entries->get_array()) {
    if (!entry.is_object()) continue;
    const json::Value* id = entry.get_object().if_contains("vlan-id");
    if (id == nullptr || !json::IsNumber(*id)) continue;
    vlans.insert(std::trunc(json::AsDouble(*id)) + 0.0);  // +0.0 folds -0 into 0
  }
  s.distinctVlans = static_cast<int64_t>(vlans.size());
  return s;
}

std::string MpskUpdateLine(const MpskSummary& summary) {
  return base::Sprintf("Received mpsk_update (%s) for SSID %s: %lld entries, %lld distinct vlan(s)",
                       summary.fullSync ? "full_sync" : "incremental", base::Quote(summary.SSID).c_str(),
                       static_cast<long long>(summary.entries),
                       static_cast<long long>(summary.distinctVlans));
}

void handleMpskUpdate(const json::Object& data, base::Logger& log) {
  log.Print(MpskUpdateLine(parseMpskUpdate(data)));
}

}  // namespace strandel::client
