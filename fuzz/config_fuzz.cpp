// Configuration text: any input either fails cleanly or yields a Config
// whose defaults are filled, and whose runtime operations behave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace cfgns = strandel::config;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cfgns::ParseConfig(text);
  if (!parsed) {
    Check(!parsed.error().Message().empty());
    return 0;
  }
  cfgns::Config& c = **parsed;
  Check(c.Monitoring.HealthStateInterval > 0);
  Check(c.Monitoring.WebSocketKeepalive > 0);
  Check(c.Simulation.MemoryTotal != 0);
  Check(!c.Simulation.LoadAverage.empty());
  for (const auto& r : c.Radios) Check(r.ChannelWidth != 0);

  const bool valid = c.Validate().ok();
  Check(!valid || (!c.AP.SerialNumber.empty() && !c.AP.MACAddress.empty() && !c.Connection.Host.empty() &&
                   c.Connection.Port != 0 && !c.Connection.Path.empty()));
  (void)c.Connection.GetURL();

  const size_t base = c.Connection.Endpoints.empty() ? 1 : c.Connection.Endpoints.size();
  Check(c.CandidateHosts().size() == base);
  c.SetDiscoveredEndpoints(c.Connection.Endpoints, c.AP.Capabilities);
  c.SetRebalanceTarget(c.Connection.Host);
  const auto hosts = c.CandidateHosts();
  Check(!hosts.empty());
  if (!c.Connection.Host.empty()) Check(hosts.front() == c.Connection.Host);
  Check(c.PstoreMarkIfNew(c.AP.Model));
  Check(!c.PstoreMarkIfNew(c.AP.Model));
  return 0;
}
