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

  const Value* At(std::string_view key) const { return Find(obj_, key); }
  std::string Field(std::string_view key) const { return record_ + "." + std::string(key); }

  void Str(std::string_view key, std::string& out) {
    if (st_) st_ = json::ReadString(At(key), Field(key), out);
  }
  void Boolean(std::string_view key, bool& out) {
    if (st_) st_ = json::ReadBool(At(key), Field(key), out);
  }
  void Integer(std::string_view key, int64_t& out) {
    if (st_) st_ = json::ReadInt64(At(key), Field(key), out);
  }
  // null reads as absent, like a missing key.
  void OptInteger(std::string_view key, std::optional<int64_t>& out) {
    if (!st_) return;
    const Value* v = At(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    int64_t x = 0;
    st_ = json::ReadInt64(v, Field(key), x);
    if (st_) out = x;
  }
  void OptBoolean(std::string_view key, std::optional<bool>& out) {
    if (!st_) return;
    const Value* v = At(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    bool b = false;
    st_ = json::ReadBool(v, Field(key), b);
    if (st_) out = b;
  }
  void IntList(std::string_view key, std::vector<int64_t>& out) {
    if (!st_) return;
    const json::Array* arr = nullptr;
    st_ = json::ReadArray(At(key), Field(key), arr);
    if (!st_ || arr == nullptr) return;
    std::vector<int64_t> list;
    list.reserve(arr->size());
    for (const Value& e : *arr) {
      int64_t x = 0;  // a null element reads as 0
      st_ = json::ReadInt64(&e, Field(key), x);
      if (!st_) return;
      list.push_back(x);
    }
    out = std::move(list);
  }
  void StrList(std::string_view key, std::vector<std::string>& out) {
    if (st_) st_ = json::ReadStringList(At(key), Field(key), out);
  }
  // Hands the member's object to `decode`; null or absence skips it.
  template <class F>
  bool AsObject(std::string_view key, F&& decode) {
    if (!st_) return false;
    const Object* o = nullptr;
    st_ = json::ReadObject(At(key), Field(key), o);
    if (!st_ || o == nullptr) return false;
    st_ = decode(*o);
    return static_cast<bool>(st_);
  }
  // Whether the key is present with a non-null value.
  bool Present(std::string_view key) const {
    const Value* v = At(key);
    return v != nullptr && !v->is_null();
  }

  Status Done() { return std::move(st_); }

 private:
  const Object& obj_;
  std::string record_;
  Status st_;
};

Status DecodeDevice(const Object& o, ZADDeviceInfo& d) {
  Reader r(o, "ZADDeviceInfo");
  r.Integer("id", d.ID);
  r.Str("name", d.Name);
  r.Str("mac", d.MAC);
  return r.Done();
}

Status DecodePort(const Object& o, ZADPort& p) {
  Reader r(o, "ZADPort");
  r.OptInteger("untagged_vlan", p.UntaggedVLAN);
  r.IntList("tagged_vlans", p.TaggedVLANs);
  r.Str("admin_status", p.AdminStatus);
  r.Str("radius_authentication", p.RadiusAuthentication);
  r.Str("poe_status", p.PoEStatus);
  r.OptInteger("poe_priority", p.PoEPriority);
  r.OptBoolean("stp_edge_port", p.STPEdgePort);
  r.OptBoolean("stp_bpdu_guard", p.STPBPDUGuard);
  return r.Done();
}

Status DecodePorts(const Object& o, std::map<std::string, ZADPort>& ports) {
  for (const auto& kv : o) {
    ZADPort p;
    const Value& v = kv.value();
    if (!v.is_null()) {
      if (!v.is_object()) return json::TypeError(v, "ZADExpectedState.ports", "ZADPort");
      if (auto st = DecodePort(v.get_object(), p); !st) return st;
    }
    // A repeated name: the later entry wins.
    ports[std::string(kv.key().data(), kv.key().size())] = std::move(p);
  }
  return base::Ok();
}

Status DecodeWiredRadius(const Object& o, ZADWiredRadiusConfig& w) {
  Reader r(o, "ZADWiredRadiusConfig");
  r.Str("nas-identifier", w.NasIdentifier);
  r.Str("auth-server-addr", w.AuthServerAddr);
  r.Integer("auth-server-port", w.AuthServerPort);
  r.Str("auth-server-secret", w.AuthServerSecret);
  r.Str("acct-server-addr", w.AcctServerAddr);
  r.Integer("acct-server-port", w.AcctServerPort);
  r.Str("acct-server-secret", w.AcctServerSecret);
  r.Boolean("mac-address-bypass", w.MacAddressBypass);
  r.Integer("reauth-period", w.ReauthPeriod);
  return r.Done();
}

Status DecodeSTP(const Object& o, OLSSTPConfig& s) {
  Reader r(o, "OLSSTPConfig");
  r.Boolean("enabled", s.Enabled);
  r.Integer("priority", s.Priority);
  return r.Done();
}

Status DecodeCredentials(const Object& o, ZADCredentialsConfig& c) {
  Reader r(o, "ZADCredentialsConfig");
  r.Integer("schema", c.Schema);
  r.AsObject("root", [&](const Object& root) {
    Reader rr(root, "ZADRootCredentials");
    rr.Str("password_hash", c.Root.PasswordHash);
    return rr.Done();
  });
  return r.Done();
}

Status DecodeState(const Object& o, ZADExpectedState& s) {
  Reader r(o, "ZADExpectedState");
  r.Integer("schema_version", s.SchemaVersion);
  r.AsObject("device", [&](const Object& d) { return DecodeDevice(d, s.Device); });
  r.StrList("capabilities", s.Capabilities);
  r.IntList("vlans", s.VLANs);
  r.AsObject("ports", [&](const Object& p) {
    s.Ports.emplace();
    return DecodePorts(p, *s.Ports);
  });
  r.AsObject("wired_radius", [&](const Object& w) {
    s.WiredRadius.emplace();
    return DecodeWiredRadius(w, *s.WiredRadius);
  });
  r.AsObject("stp", [&](const Object& w) {
    s.STP.emplace();
    return DecodeSTP(w, *s.STP);
  });
  r.AsObject("credentials", [&](const Object& c) {
    s.Credentials.emplace();
    return DecodeCredentials(c, *s.Credentials);
  });
  r.AsObject("vexlo_endpoints", [&](const Object& e) {
    s.VexloEndpoints = e;
    return base::Ok();
  });
  r.Str("generated_at", s.GeneratedAt);
  return r.Done();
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
  if (auto s = DecodeState(root.get_object(), st); !s) return s.error();
  return st;
}

}  // namespace strandel::executor
