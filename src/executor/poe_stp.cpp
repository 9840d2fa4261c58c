// Power over Ethernet per port, and spanning tree on the bridge "switch".

#include <charconv>

#include "base/log.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using base::Log;

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string mapPortToPoESection(std::string_view portName) {
  if (portName.size() < 3 || portName.substr(0, 3) != "lan") return {};
  // The rest is a decimal integer with an optional sign ("lan05" is lan5).
  std::string_view digits = portName.substr(3);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {};
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  if (negative || n < 1 || n > 8) return {};
  return "port" + std::to_string(n - 1);
}

Status Executor::ApplyPoE(const ZADExpectedState& st) {
  if (!st.Ports) return base::Ok();
  Log().Printf("[PoE Provider] Reconciling PoE state across %zu port(s)...", st.Ports->size());
  int changes = 0;
  for (const auto& [name, port] : *st.Ports) {
    const std::string section = mapPortToPoESection(name);
    if (section.empty()) continue;
    if (!uciSectionExists(runner_, "poe", section)) {
      Log().Printf("[PoE Provider] Skipping port %s (%s.%s): section absent", name.c_str(), "poe",
                   section.c_str());
      continue;
    }
    if (!port.PoEStatus.empty()) {
      const std::string status = LowerAscii(port.PoEStatus);
      std::string wanted;
      if (status == "enable") wanted = "1";
      if (status == "disable") wanted = "0";
      if (!wanted.empty()) {
        const std::string key = "poe." + section + ".enable";
        const std::string current = uciGet(runner_, key);
        if (current != wanted && uciSet(runner_, key, wanted)) {
          Log().Printf("[PoE Provider] %s: enable %s -> %s", name.c_str(), current.c_str(), wanted.c_str());
          ++changes;
        }
      }
    }
    if (port.PoEPriority && *port.PoEPriority >= 1 && *port.PoEPriority <= 3) {
      const std::string wanted = std::to_string(*port.PoEPriority);
      const std::string key = "poe." + section + ".priority";
      const std::string current = uciGet(runner_, key);
      if (current != wanted && uciSet(runner_, key, wanted)) {
        Log().Printf("[PoE Provider] %s: priority %s -> %s", name.c_str(), current.c_str(), wanted.c_str());
        ++changes;
      }
    }
  }
  if (changes == 0) {
    Log().Print("[PoE Provider] PoE state in sync. No changes needed.");
    return base::Ok();
  }
  if (Status s = uciCommit(runner_, "poe"); !s) {
    Log().Printf("[PoE Provider] Failed to commit %s: %s", "poe", s.error().Message().c_str());
    return s;
  }
  Log().Printf("[PoE Provider] Applied %d PoE change(s). Reloading poed via ubus...", changes);
  (void)Run({"ubus", "call", "poe", "reload", "{}"});
  return base::Ok();
}

Status Executor::ApplySTP(const ZADExpectedState& st) {
  if (!st.STP) return base::Ok();
  const OLSSTPConfig& stp = *st.STP;
  Log().Printf("[STP Provider] Reconciling STP state (enabled=%s, priority=%lld)...",
               stp.Enabled ? "true" : "false", static_cast<long long>(stp.Priority));

  const std::string wanted = stp.Enabled ? "1" : "0";
  const std::string current = uciGet(runner_, "network.switch.stp");
  if (current != wanted && uciSet(runner_, "network.switch.stp", wanted)) {
    Log().Printf("[STP Provider] UCI network.%s.stp: %s -> %s", "switch", current.c_str(), wanted.c_str());
    if (uciCommit(runner_, "network")) ReloadService("/etc/init.d/network");
  }

  if (stp.Enabled) {
    int64_t p = stp.Priority;
    // Small values are priority steps of 4096; wrap like the controller's
    // own arithmetic instead of overflowing on absurd input.
    if (p <= 15) p = static_cast<int64_t>(static_cast<uint64_t>(p) << 12);
    const auto r =
        Run({"ip", "link", "set", "dev", "switch", "type", "bridge", "priority", std::to_string(p)});
    if (auto err = ToolError(r)) {
      Log().Printf("[STP Provider] Failed to set bridge priority to %lld: %s", static_cast<long long>(p),
                   err->Message().c_str());
    } else {
      Log().Printf("[STP Provider] Bridge %s priority set to %lld", "switch", static_cast<long long>(p));
    }
  }

  const std::string mgmt = detectMgmtUplinkPort();
  if (st.Ports) {
    for (const auto& [name, port] : *st.Ports) {
      if (!port.STPBPDUGuard) continue;
      if (name == mgmt) {
        Log().Printf("[STP Provider] Skipping BPDU guard on management uplink port %s", name.c_str());
        continue;
      }
      const char* mode = *port.STPBPDUGuard ? "on" : "off";
      const auto r = Run({"bridge", "link", "set", "dev", name, "guard", mode});
      if (auto err = ToolError(r)) {
        Log().Printf("[STP Provider] Failed to set BPDU guard %s on %s: %s", mode, name.c_str(),
                     err->Message().c_str());
      } else {
        Log().Printf("[STP Provider] Port %s BPDU guard -> %s", name.c_str(), mode);
      }
    }
  }
  return base::Ok();
}

}  // namespace strandel::executor
