#include "simulated_ap/wired_sources.h"

#include <memory>
#include <utility>

#include "simulated_ap/mock_ports.h"
#include "switch_device/clients.h"
#include "switch_device/ports.h"

namespace strandel::simulated_ap {

namespace {

PortsSection toSection(const switch_device::PortCollection& c) {
  PortsSection s;
  json::Value ports = switch_device::PortsToJSON(c.Ports);
  if (ports.is_array()) s.ports = std::move(ports.as_array());
  s.linkState = c.LinkState;
  return s;
}

}  // namespace

WiredSources SystemWiredSources(const config::Config& config, switch_device::SwitchEnv env) {
  auto shared = std::make_shared<const switch_device::SwitchEnv>(std::move(env));
  WiredSources w;
  w.collectPorts = [shared] { return toSection(switch_device::CollectSystemPorts(*shared)); };
  w.mockPorts = [&config] { return toSection(GenerateMockPorts(config)); };
  w.collectClients = [shared] {
    json::Value clients = switch_device::ClientsToJSON(switch_device::CollectSystemClients(*shared));
    return clients.is_array() ? std::move(clients.as_array()) : json::Array();
  };
  return w;
}

WiredSources SystemWiredSources(const config::Config& config) {
  return SystemWiredSources(config, switch_device::SwitchEnv::FromEnvironment());
}

WiredSources AccessPointWiredSources(const config::Config& config, switch_device::SwitchEnv env) {
  if (switch_device::HasDeviceCollectors(env)) return SystemWiredSources(config, std::move(env));
  WiredSources w;
  w.mockPorts = [&config] { return toSection(GenerateMockPorts(config)); };
  return w;
}

}  // namespace strandel::simulated_ap
