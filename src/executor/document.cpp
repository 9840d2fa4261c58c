// Decoding of the expected-state document.

#include <string>

#include "executor/executor.h"

namespace strandel::executor {
namespace {

using json::Find;
using json::Object;
using json::Value;

// Stops at the first failing read; every later read is skipped.
class Reader {
 public:
  Reader(const Object& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  const Value* at(std::string_view key) const { return Find(obj_, key); }
  std::string field(std::string_view key) const { return record_ + "." + std::string(key); }

  void str(std::string_view key, std::string& out) {
    if (st_) st_ = json::ReadString(at(key), field(key), out);
  }
  void boolean(std::string_view key, bool& out) {
    if (st_) st_ = json::ReadBool(at(key), field(key), out);
  }
  void integer(std::string_view key, int64_t& out) {
    if (st_) st_ = json::ReadInt64(at(key), field(key), out);
  }
  // null reads as absent, like a missing key.
  void optInteger(std::string_view key, std::optional<int64_t>& out) {
    if (!st_) return;
    const Value* v = at(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    int64_t x = 0;
    st_ = json::ReadInt64(v, field(key), x);
    if (st_) out = x;
  }
  void optBoolean(std::string_view key, std::optional<bool>& out) {
    if (!st_) return;
    const Value* v = at(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    bool b = false;
    st_ = json::ReadBool(v, field(key), b);
    if (st_) out = b;
  }
  void intList(std::string_view key, std::vector<int64_t>& out) {
    if (!st_) return;
    const json::Array* arr = nullptr;
    st_ = json::ReadArray(at(key), field(key), arr);
    if (!st_ || arr == nullptr) return;
    std::vector<int64_t> list;
    list.reserve(arr->size());
    for (const Value& e : *arr) {
      int64_t x = 0;  // a null element reads as 0
      st_ = json::ReadInt64(&e, field(key), x);
      if (!st_) return;
      list.push_back(x);
    }
    out = std::move(list);
  }
  void strList(std::string_view key, std::vector<std::string>& out) {
    if (st_) st_ = json::ReadStringList(at(key), field(key), out);
  }
  // Hands the member's object to `decode`; null or absence skips it.
  template <class F>
  bool AsObject(std::string_view key, F&& decode) {
    if (!st_) return false;
    const Object* o = nullptr;
    st_ = json::ReadObject(at(key), field(key), o);
    if (!st_ || o == nullptr) return false;
    st_ = decode(*o);
    return static_cast<bool>(st_);
  }
  // Whether the key is present with a non-null value.
  bool present(std::string_view key) const {
    const Value* v = at(key);
    return v != nullptr && !v->is_null();
  }

  Status done() { return std::move(st_); }

 private:
  const Object& obj_;
  std::string record_;
  Status st_;
};

Status decodeDevice(const Object& o, ZADDeviceInfo& d) {
  Reader r(o, "ZADDeviceInfo");
  r.integer("id", d.ID);
  r.str("name", d.Name);
  r.str("mac", d.MAC);
  return r.done();
}

Status decodePort(const Object& o, ZADPort& p) {
  Reader r(o, "ZADPort");
  r.optInteger("untagged_vlan", p.UntaggedVLAN);
  r.intList("tagged_vlans", p.TaggedVLANs);
  r.str("admin_status", p.AdminStatus);
  r.str("radius_authentication", p.RadiusAuthentication);
  r.str("poe_status", p.PoEStatus);
  r.optInteger("poe_priority", p.PoEPriority);
  r.optBoolean("stp_edge_port", p.STPEdgePort);
  r.optBoolean("stp_bpdu_guard", p.STPBPDUGuard);
  return r.done();
}

Status decodePorts(const Object& o, std::map<std::string, ZADPort>& ports) {
  for (const auto& kv : o) {
    ZADPort p;
    const Value& v = kv.value();
    if (!v.is_null()) {
      if (!v.is_object()) return json::TypeError(v, "ZADExpectedState.ports", "ZADPort");
      if (auto st = decodePort(v.get_object(), p); !st) return st;
    }
    // A repeated name: the later entry wins.
    ports[std::string(kv.key().data(), kv.key().size())] = std::move(p);
  }
  return base::Ok();
}

Status decodeWiredRadius(const Object& o, ZADWiredRadiusConfig& w) {
  Reader r(o, "ZADWiredRadiusConfig");
  r.str("nas-identifier", w.NasIdentifier);
  r.str("auth-server-addr", w.AuthServerAddr);
  r.integer("auth-server-port", w.AuthServerPort);
  r.str("auth-server-secret", w.AuthServerSecret);
  r.str("acct-server-addr", w.AcctServerAddr);
  r.integer("acct-server-port", w.AcctServerPort);
  r.str("acct-server-secret", w.AcctServerSecret);
  r.boolean("mac-address-bypass", w.MacAddressBypass);
  r.integer("reauth-period", w.ReauthPeriod);
  return r.done();
}

Status decodeSTP(const Object& o, OLSSTPConfig& s) {
  Reader r(o, "OLSSTPConfig");
  r.boolean("enabled", s.Enabled);
  r.integer("priority", s.Priority);
  return r.done();
}

Status decodeCredentials(const Object& o, ZADCredentialsConfig& c) {
  Reader r(o, "ZADCredentialsConfig");
  r.integer("schema", c.Schema);
  r.AsObject("root", [&](const Object& root) {
    Reader rr(root, "ZADRootCredentials");
    rr.str("password_hash", c.Root.PasswordHash);
    return rr.done();
  });
  return r.done();
}

Status decodeState(const Object& o, ZADExpectedState& s) {
  Reader r(o, "ZADExpectedState");
  r.integer("schema_version", s.SchemaVersion);
  r.AsObject("device", [&](const Object& d) { return decodeDevice(d, s.Device); });
  r.strList("capabilities", s.Capabilities);
  r.intList("vlans", s.VLANs);
  r.AsObject("ports", [&](const Object& p) {
    s.Ports.emplace();
    return decodePorts(p, *s.Ports);
  });
  r.AsObject("wired_radius", [&](const Object& w) {
    s.WiredRadius.emplace();
    return decodeWiredRadius(w, *s.WiredRadius);
  });
  r.AsObject("stp", [&](const Object& w) {
    s.STP.emplace();
    return decodeSTP(w, *s.STP);
  });
  r.AsObject("credentials", [&](const Object& c) {
    s.Credentials.emplace();
    return decodeCredentials(c, *s.Credentials);
  });
  r.AsObject("vexlo_endpoints", [&](const Object& e) {
    s.VexloEndpoints = e;
    return base::Ok();
  });
  r.str("generated_at", s.GeneratedAt);
  return r.done();
}

}  // namespace

Result<ZADExpectedState> DecodeExpectedState(std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed) return parsed.error();
  const Value& root = *parsed;
  ZADExpectedState st;
  // A bare null leaves every field at its zero value.
  if (root.is_null()) return st;
  if (!root.is_object()) return json::TypeError(root, "ZADExpectedState", "ZADExpectedState");
  if (auto s = decodeState(root.get_object(), st); !s) return s.error();
  return st;
}

}  // namespace strandel::executor
