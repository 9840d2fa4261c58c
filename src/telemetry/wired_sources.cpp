#include "telemetry/wired_sources.h"

#include <memory>
#include <utility>

#include "telemetry/clients.h"
#include "telemetry/ports.h"
#include "telemetry/switch_docs.h"

namespace strandel::telemetry {

namespace {

PortsSection toSection(const PortCollection& c) {
  PortsSection s;
  json::Value ports = PortsToJSON(c.Ports);
  if (ports.is_array()) s.ports = std::move(ports.as_array());
  s.linkState = c.LinkState;
  return s;
}

}  // namespace

WiredSources SystemWiredSources(const config::Config& config, SwitchEnv env) {
  auto shared = std::make_shared<const SwitchEnv>(std::move(env));
  WiredSources w;
  w.collectPorts = [shared] { return toSection(CollectSystemPorts(*shared)); };
  w.mockPorts = [&config] { return toSection(GenerateMockPorts(config)); };
  w.collectClients = [shared] {
    json::Value clients = ClientsToJSON(CollectSystemClients(*shared));
    return clients.is_array() ? std::move(clients.as_array()) : json::Array();
  };
  return w;
}

WiredSources SystemWiredSources(const config::Config& config) {
  return SystemWiredSources(config, SwitchEnv::FromEnvironment());
}

bool HasDeviceCollectors(const SwitchEnv& env) { return env.root.Exists("/etc/board.json"); }

WiredSources AccessPointWiredSources(const config::Config& config, SwitchEnv env) {
  if (HasDeviceCollectors(env)) return SystemWiredSources(config, std::move(env));
  WiredSources w;
  w.mockPorts = [&config] { return toSection(GenerateMockPorts(config)); };
  return w;
}

std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config, const SwitchEnv& env) {
  std::vector<json::Value> docs;
  docs.push_back(GetSwitchSystemInfo(config, env));
  docs.push_back(GetSwitchVersionSync(config, env));
  docs.push_back(GetSwitchPortsSnapshot(env));
  return docs;
}

std::vector<json::Value> SwitchImmediateDocuments(const config::Config& config) {
  return SwitchImmediateDocuments(config, SwitchEnv::FromEnvironment());
}

}  // namespace strandel::telemetry
