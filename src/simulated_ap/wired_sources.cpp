#include "simulated_ap/wired_sources.h"

#include <memory>
#include <utility>

#include "telemetry/clients.h"
#include "telemetry/ports.h"

namespace strandel::simulated_ap {

namespace {

PortsSection toSection(const telemetry::PortCollection& c) {
  PortsSection s;
  json::Value ports = telemetry::PortsToJSON(c.Ports);
  if (ports.is_array()) s.ports = std::move(ports.as_array());
  s.linkState = c.LinkState;
  return s;
}

}  // namespace

WiredSources SystemWiredSources(const config::Config& config, telemetry::SwitchEnv env) {
  auto shared = std::make_shared<const telemetry::SwitchEnv>(std::move(env));
  WiredSources w;
  w.collectPorts = [shared] { return toSection(telemetry::CollectSystemPorts(*shared)); };
  w.mockPorts = [&config] { return toSection(telemetry::GenerateMockPorts(config)); };
  w.collectClients = [shared] {
    json::Value clients = telemetry::ClientsToJSON(telemetry::CollectSystemClients(*shared));
    return clients.is_array() ? std::move(clients.as_array()) : json::Array();
  };
  return w;
}

WiredSources SystemWiredSources(const config::Config& config) {
  return SystemWiredSources(config, telemetry::SwitchEnv::FromEnvironment());
}

WiredSources AccessPointWiredSources(const config::Config& config, telemetry::SwitchEnv env) {
  if (telemetry::HasDeviceCollectors(env)) return SystemWiredSources(config, std::move(env));
  WiredSources w;
  w.mockPorts = [&config] { return toSection(telemetry::GenerateMockPorts(config)); };
  return w;
}

}  // namespace strandel::simulated_ap
