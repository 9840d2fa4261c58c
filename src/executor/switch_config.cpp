#include "executor/switch_config.h"

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/shadow.h"
#include "safeapply/safeapply.h"

namespace strandel::executor {
namespace {

// Runs one tool to completion; its output is not read and its status not
// examined, so a failing tool never stops the steps after it.
void RunTool(const base::ProcessRunner& runner, std::vector<std::string> argv) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.captureStdout = false;
  cmd.captureStderr = false;
  (void)runner.Run(cmd);
}

const json::Value* Member(const json::Object& obj, std::string_view key) { return obj.if_contains(key); }

const json::Object* ObjectMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const boost::json::string* StringMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

std::string_view View(const boost::json::string& s) { return {s.data(), s.size()}; }

void RotateRootHash(const json::Object& configuration, const base::DeviceRoot& root, base::Logger& log) {
  const json::Object* credentials = ObjectMember(configuration, "credentials");
  if (credentials == nullptr) return;
  const json::Object* rootUser = ObjectMember(*credentials, "root");
  if (rootUser == nullptr) return;
  const boost::json::string* hash = StringMember(*rootUser, "password_hash");
  if (hash == nullptr || hash->empty()) return;

  log.Print("🔐 Rotating root password hash");
  // A ':' or a line break would split the field or start a new account line.
  if (!base::UsableShadowHash(View(*hash))) {
    log.Print("❌ Root password hash not applied: it contains ':' or control characters");
    return;
  }
  base::Result<std::string> content = root.ReadFile(base::kShadowPath);
  if (!content) {
    log.Printf("❌ Failed to rotate root password hash: %s", content.error().Message().c_str());
    return;
  }
  const base::RootHashEdit edit =
      base::ReplaceRootHash(*content, View(*hash), /*requireFieldAfterHash=*/true);
  if (edit.replaced == 0) return;
  if (base::Status st = base::WriteShadowFile(root, edit.content); !st) {
    log.Printf("❌ Failed to rotate root password hash: %s", st.error().Message().c_str());
  }
}

// VLAN identifier -> member entries ("lan1:u*", "lan2:t"), VLANs in the
// order they were first seen, entries in the order the ports were visited.
using VlanTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Collects VLAN members while the ports are walked.
class VlanCollector {
 public:
  void Add(const std::string& vlan, std::string entry) {
    auto [it, inserted] = index_.try_emplace(vlan, table_.size());
    if (inserted) table_.emplace_back(vlan, std::vector<std::string>{});
    table_[it->second].second.push_back(std::move(entry));
  }
  const VlanTable& Table() const { return table_; }

 private:
  VlanTable table_;
  std::unordered_map<std::string, size_t> index_;
};

// A VLAN identifier that may be written, or empty. Identifiers that would
// change the meaning of a UCI argument are refused with a warning.
std::string CheckedVlan(const json::Value& v, const std::string& port, base::Logger& log) {
  std::string id = VlanIdentifier(v);
  if (!UsableVlan(id)) return {};
  if (!UciSafeName(id)) {
    log.Printf("⚠️  Ignoring VLAN %s on %s: not a usable VLAN identifier", base::Quote(id).c_str(),
               port.c_str());
    return {};
  }
  return id;
}

}  // namespace

std::string VlanIdentifier(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(View(v.get_string()));
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      // nearbyint rounds in the default mode, to nearest with ties to even;
      // the result is integral, so "%.0f" prints it exactly.
      const double rounded = std::nearbyint(v.get_double());
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.0f", rounded);
      return buf;
    }
    default:
      return {};
  }
}

bool UsableVlan(std::string_view id) { return !id.empty() && id != "0" && id != "1"; }

bool UciSafeName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string PoePort(std::string_view portName) {
  if (portName.size() >= 3 && portName.substr(0, 3) == "lan") return std::string(portName.substr(3));
  return std::string(portName);
}

void applyConfiguration(const json::Object& configuration, const base::ProcessRunner& runner,
                        const base::DeviceRoot& root, base::Logger& log, const base::OneShot* end,
                        safeapply::Guard* guard) {
  RotateRootHash(configuration, root, log);

  const json::Object* ports = ObjectMember(configuration, "ports");
  if (ports == nullptr) return;

  base::ToolSequence sequence(end, log);
  const base::ProcessRunner steps = runner.In(sequence);
  auto run = [&](std::vector<std::string> argv) { RunTool(steps, std::move(argv)); };
  VlanCollector vlans;
  bool commitLockwick = false;
  bool rebuildNetwork = false;

  // Ports are visited in the order the controller sent them, which keeps
  // the member lists (and so the pushed configuration) reproducible.
  for (const auto& kv : *ports) {
    if (!kv.value().is_object()) continue;
    const json::Object& port = kv.value().get_object();
    const std::string name(kv.key());
    // The name becomes part of "pkg.section.option=value" arguments; one
    // that is not a plain section name would address some other option.
    const bool uciName = UciSafeName(name);
    bool warnedName = false;
    auto uciAllowed = [&]() {
      if (!uciName && !warnedName) {
        log.Printf("⚠️  Skipping UCI settings of port %s: not a valid section name",
                   base::Quote(name).c_str());
        warnedName = true;
      }
      return uciName;
    };

    if (const boost::json::string* admin = StringMember(port, "admin_status")) {
      run({"ip", "link", "set", name, std::string(View(*admin))});
    }
    if (const boost::json::string* poe = StringMember(port, "poe_status"); poe != nullptr && !poe->empty()) {
      if (View(*poe) == "enable") {
        run({"poectl", "enable", PoePort(name)});
      } else if (View(*poe) == "disable") {
        run({"poectl", "disable", PoePort(name)});
      }
    }
    if (const json::Value* guard = Member(port, "stp_bpdu_guard"); guard != nullptr && guard->is_bool()) {
      run({"bridge", "link", "set", "dev", name, "guard", guard->get_bool() ? "on" : "off"});
    }
    if (const json::Value* edge = Member(port, "stp_edge_port"); edge != nullptr && edge->is_bool()) {
      if (uciAllowed()) {
        run({"uci", "set", "network." + name + ".edge=" + (edge->get_bool() ? "1" : "0")});
        rebuildNetwork = true;
      }
    }
    if (const boost::json::string* auth = StringMember(port, "radius_authentication")) {
      if (uciAllowed()) {
        const bool mab = View(*auth) == "mac_auth" || View(*auth) == "dot1x";
        run({"uci", "set", "lockwick." + name + ".guards=" + (mab ? "mab" : "")});
        commitLockwick = true;
      }
    }
    if (const json::Value* untagged = Member(port, "untagged_vlan")) {
      if (std::string id = CheckedVlan(*untagged, name, log); !id.empty()) {
        log.Printf("Applying PVID %s to %s", id.c_str(), name.c_str());
        vlans.Add(id, name + ":u*");
        rebuildNetwork = true;
      }
    }
    if (const json::Value* tagged = Member(port, "tagged_vlans"); tagged != nullptr && tagged->is_array()) {
      for (const json::Value& element : tagged->get_array()) {
        if (std::string id = CheckedVlan(element, name, log); !id.empty()) {
          log.Printf("Applying Tagged VID %s to %s", id.c_str(), name.c_str());
          vlans.Add(id, name + ":t");
          rebuildNetwork = true;
        }
      }
    }
  }

  // Staged changes are not in effect yet; the committed content is what a
  // rollback must bring back, so it is kept right before the first commit.
  std::vector<std::string> packages;
  if (commitLockwick) packages.emplace_back("lockwick");
  if (rebuildNetwork) packages.emplace_back("network");
  if (guard != nullptr && !packages.empty()) {
    if (base::Status st = guard->Begin(packages, "push_state"); !st) {
      log.Printf("❌ Configuration not committed, it could not be made safe to roll back: %s",
                 st.error().Message().c_str());
      for (const std::string& pkg : packages) run({"uci", "revert", pkg});
      return;
    }
  }
  std::vector<std::string> reloads;

  // Each package is committed and reloaded at most once per push.
  if (commitLockwick) {
    run({"uci", "commit", "lockwick"});
    run({root.Path("/etc/init.d/lockwick"), "reload"});
    reloads.emplace_back("lockwick");
  }
  if (!rebuildNetwork) {
    if (guard != nullptr && !reloads.empty()) guard->Applied(reloads);
    return;
  }

  // The VLAN sections are rebuilt from this configuration alone, so VLANs
  // the controller no longer names disappear.
  run({"sh", "-c", std::string(kDeleteBridgeVlansPipeline)});
  for (const auto& [id, entries] : vlans.Table()) {
    const std::string section = "network.v" + id;
    run({"uci", "set", section + "=bridge-vlan"});
    run({"uci", "set", section + ".device=switch"});
    run({"uci", "set", section + ".vlan=" + id});
    // The switch's own CPU port carries every VLAN tagged.
    run({"uci", "add_list", section + ".ports=switch:t"});
    for (const std::string& entry : entries) run({"uci", "add_list", section + ".ports=" + entry});
  }
  run({"uci", "commit", "network"});
  run({"ubus", "call", "network", "reload"});
  run({root.Path("/etc/init.d/lldpd"), "reload"});
  reloads.emplace_back("network");
  reloads.emplace_back("lldpd");
  if (guard != nullptr) guard->Applied(reloads);
}

}  // namespace strandel::executor
