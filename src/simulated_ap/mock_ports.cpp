#include "simulated_ap/mock_ports.h"

#include <cstdint>
#include <string>
#include <utility>

#include "config/device_kind.h"

namespace strandel::simulated_ap {

switch_device::PortCollection GenerateMockPorts(const config::Config& cfg) {
  // By the model, not ap.device_type: the simulated port count follows the
  // hardware the model names.
  const bool bigSwitch = config::ClassifyModel(cfg.AP.Model) == config::DeviceKind::kSwitch;
  const int lanCount = bigSwitch ? 10 : 8;

  switch_device::PortCollection result;
  for (int i = 0; i <= lanCount; ++i) {
    switch_device::PortInfo p;
    p.Name = i == 0 ? "eth0" : "lan" + std::to_string(i);
    p.PortType = i == 0 ? "upstream" : "downstream";
    const bool up = i <= 4;
    p.Link = up ? "up" : "down";
    p.Carrier = up ? 1 : 0;
    p.Speed = up ? 1000 : 0;
    p.AuthStatus = up;
    p.Duplex = "full";
    p.PVID = 1;
    const int64_t n = i + 1;
    p.Counters.RxBytes = n * 1000000;
    p.Counters.TxBytes = n * 500000;
    p.Counters.RxPackets = n * 1000;
    p.Counters.TxPackets = n * 500;
    result.Ports.push_back(std::move(p));
  }
  result.linkState = switch_device::BuildLinkState(result.Ports);
  return result;
}

}  // namespace strandel::simulated_ap
