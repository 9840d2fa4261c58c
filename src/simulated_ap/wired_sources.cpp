#include "simulated_ap/wired_sources.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "simulated_ap/mock_ports.h"
#include "switch_device/clients.h"
#include "switch_device/ports.h"

namespace strandel::simulated_ap {

namespace {

PortsSection ToSection(const switch_device::PortCollection& c) {
  PortsSection s;
  json::Value ports = switch_device::PortsToJSON(c.Ports);
  if (ports.is_array()) s.ports = std::move(ports.as_array());
  s.linkState = c.linkState;
  return s;
}

// The three wired clients reported when the device finds none of its own,
// written once.
const std::string& FixedWiredClients() {
  static const std::string text = [] {
    struct Entry {
      const char* mac;
      const char* port;
      int vlan;
      const char* ip;
      const char* state;
    };
    static constexpr Entry kEntries[] = {
        {"28:87:ba:1c:73:1b", "lan1", 1, "172.16.5.1", "authorized"},
        {"48:22:54:4d:f0:1a", "lan1", 1, "172.16.5.20", "authenticated"},
        {"98:b7:85:20:d3:a6", "lan2", 10, "172.16.5.30", "authorized"},
    };
    std::string out;
    json::TextWriter w(out);
    w.BeginArray();
    for (const auto& e : kEntries) {
      w.BeginObject().Key("mac").String(e.mac).Key("port").String(e.port).Key("vlan").Int(e.vlan);
      w.Key("ip").String(e.ip).Key("auth_state").String(e.state).Key("auth_status").Bool(true).EndObject();
    }
    w.EndArray();
    return out;
  }();
  return text;
}

// The simulated ports follow from the model alone: built and written once
// per model, and copied into each document. A fleet's devices share one
// model, and so one text.
std::function<PortsText()> MockPortsOf(const config::Config& config) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const PortsText>> built;
  std::shared_ptr<const PortsText> text;
  {
    std::lock_guard lock(mu);
    std::shared_ptr<const PortsText>& slot = built[config.AP.Model];
    if (!slot) slot = std::make_shared<const PortsText>(WritePorts(ToSection(GenerateMockPorts(config))));
    text = slot;
  }
  return [text] { return *text; };
}

}  // namespace

WiredSections ReadWiredSources(const WiredSources& sources) {
  WiredSections s;
  PortsSection found;
  if (sources.collectPorts) found = sources.collectPorts();
  if (!found.ports.empty()) {
    s.ports = WritePorts(std::move(found));
  } else if (sources.mockPorts) {
    s.ports = sources.mockPorts();
  }
  json::Array clients;
  if (sources.collectClients) clients = sources.collectClients();
  s.clients = clients.empty() ? FixedWiredClients() : json::Write(json::Value(std::move(clients)));
  return s;
}

WiredSources SystemWiredSources(const config::Config& config, switch_device::SwitchEnv env) {
  auto shared = std::make_shared<const switch_device::SwitchEnv>(std::move(env));
  WiredSources w;
  w.collectPorts = [shared] { return ToSection(switch_device::CollectSystemPorts(*shared)); };
  w.mockPorts = MockPortsOf(config);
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
  w.mockPorts = MockPortsOf(config);
  return w;
}

}  // namespace strandel::simulated_ap
