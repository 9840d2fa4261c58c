// VLAN membership of the front ports on the VLAN-filtering bridge "switch".

#include <map>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using base::Log;

constexpr const char* kSectionPrefix = "vexlovlan_";

bool IsLanPort(std::string_view name) { return name.size() >= 3 && name.substr(0, 3) == "lan"; }

// Whether a section name is one this provider writes for a VLAN id.
bool IsOwnSection(std::string_view section) {
  const std::string_view prefix(kSectionPrefix);
  if (section.size() <= prefix.size() || section.substr(0, prefix.size()) != prefix) return false;
  return section.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
}

// "lan1:u*" -> "lan1"; OpenWrt member entries are the port name with
// optional flags after ':'.
std::string_view MemberPort(std::string_view entry) { return entry.substr(0, entry.find(':')); }

}  // namespace

Status Executor::ApplyVLANs(const ZADExpectedState& st) {
  const size_t portCount = st.Ports ? st.Ports->size() : 0;
  Log().Printf("[VLAN Provider] Reconciling %zu referenced VLAN(s) across %zu port(s)...", st.VLANs.size(),
               portCount);

  std::map<int64_t, std::vector<std::string>> untagged;
  std::map<int64_t, std::vector<std::string>> tagged;
  std::set<std::string, std::less<>> placed;
  if (st.Ports) {
    for (const auto& [name, port] : *st.Ports) {
      if (!IsLanPort(name)) continue;
      placed.insert(name);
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
  std::set<std::string, std::less<>> written;
  for (const int64_t vlan : referenced) {
    std::string section;
    if (vlan == 1) {
      section = uciSectionExists(runner_, "network", "v1") ? "v1" : std::string(kSectionPrefix) + "1";
    } else {
      section = kSectionPrefix + std::to_string(vlan);
    }
    written.insert(section);
    if (!uciSectionExists(runner_, "network", section)) {
      (void)Run({"uci", "set", "network." + section + "=bridge-vlan"});
      (void)Run({"uci", "set", "network." + section + ".device=switch"});
      (void)Run({"uci", "set", "network." + section + ".vlan=" + std::to_string(vlan)});
      ++changes;
    }
    std::vector<std::string> members = untagged[vlan];
    const auto& t = tagged[vlan];
    members.insert(members.end(), t.begin(), t.end());
    const std::string listKey = "network." + section + ".ports";
    (void)Run({"uci", "delete", listKey});
    for (const std::string& m : members) (void)Run({"uci", "add_list", listKey + "=" + m});
    ++changes;
  }

  changes += DropStaleMemberships(placed, written);

  if (Status s = uciCommit(runner_, "network"); !s) {
    Log().Printf("[VLAN Provider] Failed to commit network config: %s", s.error().Message().c_str());
    return s;
  }
  Log().Printf("[VLAN Provider] Applied %d VLAN section change(s). Reloading network...", changes);
  ReloadService("/etc/init.d/network");
  return base::Ok();
}

// A port the document places must end with exactly the memberships the
// document gives it. The sections rewritten above hold only those; this
// removes the port from the provider's other VLAN sections, which would
// otherwise keep it from an earlier document (lan1 moved from VLAN 10 to 40
// would stay an untagged member of 10 and so have two untagged VLANs).
// Entries of other ports, and sections the provider does not write, stay.
// Returns the number of sections changed.
int Executor::DropStaleMemberships(const std::set<std::string, std::less<>>& placed,
                                   const std::set<std::string, std::less<>>& written) const {
  if (placed.empty()) return 0;
  const std::vector<UciShowEntry> entries = UciShow(runner_, "network");
  std::set<std::string, std::less<>> vlanSections;
  for (const UciShowEntry& e : entries) {
    if (e.option.empty() && e.values.size() == 1 && e.values[0] == "bridge-vlan")
      vlanSections.insert(e.section);
  }
  int changed = 0;
  for (const UciShowEntry& e : entries) {
    if (e.option != "ports" || !IsOwnSection(e.section) || written.count(e.section) != 0 ||
        vlanSections.count(e.section) == 0) {
      continue;
    }
    std::set<std::string, std::less<>> stale;
    for (const std::string& member : e.values) {
      if (placed.count(MemberPort(member)) != 0) stale.insert(member);
    }
    if (stale.empty()) continue;
    // del_list removes every copy of an entry.
    for (const std::string& member : stale) {
      (void)Run({"uci", "del_list", "network." + e.section + ".ports=" + member});
    }
    ++changed;
  }
  return changed;
}

std::string Executor::detectMgmtUplinkPort() const {
  const base::ProcessResult r = Run({"ip", "route", "show", "default"}, true);
  if (!r.Success()) return "lan1";
  for (std::string_view line : base::Lines(r.out)) {
    const std::vector<std::string_view> words = base::Fields(line);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "dev" && IsLanPort(words[i + 1])) return std::string(words[i + 1]);
    }
  }
  return "lan1";
}

}  // namespace strandel::executor
