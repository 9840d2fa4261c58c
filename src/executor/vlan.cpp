// VLAN membership of the front ports on the VLAN-filtering bridge "switch".

#include <map>
#include <set>
#include <sstream>

#include "base/log.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using base::Log;

constexpr const char* kSectionPrefix = "vexlovlan_";

bool isLanPort(std::string_view name) { return name.size() >= 3 && name.substr(0, 3) == "lan"; }

}  // namespace

Status Executor::ApplyVLANs(const ZADExpectedState& st) {
  const size_t portCount = st.Ports ? st.Ports->size() : 0;
  Log().Printf("[VLAN Provider] Reconciling %zu referenced VLAN(s) across %zu port(s)...", st.VLANs.size(),
               portCount);

  std::map<int64_t, std::vector<std::string>> untagged;
  std::map<int64_t, std::vector<std::string>> tagged;
  if (st.Ports) {
    for (const auto& [name, port] : *st.Ports) {
      if (!isLanPort(name)) continue;
      const int64_t pvid = port.UntaggedVLAN && *port.UntaggedVLAN > 0 ? *port.UntaggedVLAN : 1;
      untagged[pvid].push_back(name + ":u*");
      for (const int64_t id : port.TaggedVLANs) {
        if (id > 0 && id != pvid) tagged[id].push_back(name + ":t");
      }
    }
  }

  // VLAN 1 always gets its member list rewritten, so ports leaving it drop out.
  std::set<int64_t> referenced{1};
  for (const auto& kv : untagged) referenced.insert(kv.first);
  for (const auto& kv : tagged) referenced.insert(kv.first);

  int changes = 0;
  for (const int64_t vlan : referenced) {
    std::string section;
    if (vlan == 1) {
      section = uciSectionExists(runner_, "network", "v1") ? "v1" : std::string(kSectionPrefix) + "1";
    } else {
      section = kSectionPrefix + std::to_string(vlan);
    }
    if (!uciSectionExists(runner_, "network", section)) {
      (void)run({"uci", "set", "network." + section + "=bridge-vlan"});
      (void)run({"uci", "set", "network." + section + ".device=switch"});
      (void)run({"uci", "set", "network." + section + ".vlan=" + std::to_string(vlan)});
      ++changes;
    }
    std::vector<std::string> members = untagged[vlan];
    const auto& t = tagged[vlan];
    members.insert(members.end(), t.begin(), t.end());
    const std::string listKey = "network." + section + ".ports";
    (void)run({"uci", "delete", listKey});
    for (const std::string& m : members) (void)run({"uci", "add_list", listKey + "=" + m});
    ++changes;
  }

  if (Status s = uciCommit(runner_, "network"); !s) {
    Log().Printf("[VLAN Provider] Failed to commit network config: %s", s.error().Message().c_str());
    return s;
  }
  Log().Printf("[VLAN Provider] Applied %d VLAN section change(s). Reloading network...", changes);
  reloadService("/etc/init.d/network");
  return base::Ok();
}

std::string Executor::detectMgmtUplinkPort() const {
  const base::ProcessResult r = run({"ip", "route", "show", "default"}, true);
  if (!r.Success()) return "lan1";
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(std::move(w));
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "dev" && isLanPort(fields[i + 1])) return fields[i + 1];
    }
  }
  return "lan1";
}

}  // namespace strandel::executor
