#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "app/memory.h"
#include "executor/executor.h"
#include "testutil/testutil.h"

namespace strandel::executor {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds keep the C library's 8 MiB stacks and have larger frames.
constexpr size_t kDecodeStack = 8 * 1024 * 1024;
#else
// The one-shot mode decodes on the main thread; the smallest stack any agent
// thread has is the stricter bound.
constexpr size_t kDecodeStack = app::kDeviceThreadStackBytes;
#endif

constexpr const char* kFullDocument = R"({
  "schema_version": 8,
  "device": {"id": 42, "name": "sw-lobby", "mac": "aa:bb:cc:00:11:22"},
  "capabilities": ["vlans", "poe", "stp"],
  "vlans": [1, 10, 20],
  "ports": {
    "lan1": {"untagged_vlan": 10, "tagged_vlans": [20, 30], "admin_status": "up",
             "radius_authentication": "dot1x", "poe_status": "enable", "poe_priority": 2,
             "stp_edge_port": true, "stp_bpdu_guard": false},
    "lan2": {}
  },
  "wired_radius": {"nas-identifier": "nas1", "auth-server-addr": "10.0.0.5", "auth-server-port": 1812,
                   "auth-server-secret": "s1", "acct-server-addr": "10.0.0.6", "acct-server-port": 1813,
                   "acct-server-secret": "s2", "mac-address-bypass": true, "reauth-period": 3600},
  "stp": {"enabled": true, "priority": 8},
  "credentials": {"schema": 1, "root": {"password_hash": "$6$salt$hash"}},
  "vexlo_endpoints": {"primary": "a.example", "list": [1, 2]},
  "generated_at": "2024-05-01T10:00:00Z",
  "unknown_key": {"anything": [1, "x"]}
})";

TEST(ExpectedStateDecodeTest, DecodesEveryField) {
  auto r = DecodeExpectedState(kFullDocument);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const ZADExpectedState& s = *r;
  EXPECT_EQ(s.SchemaVersion, 8);
  EXPECT_EQ(s.Device.ID, 42);
  EXPECT_EQ(s.Device.Name, "sw-lobby");
  EXPECT_EQ(s.Device.MAC, "aa:bb:cc:00:11:22");
  EXPECT_EQ(s.Capabilities, (std::vector<std::string>{"vlans", "poe", "stp"}));
  EXPECT_EQ(s.VLANs, (std::vector<int64_t>{1, 10, 20}));
  ASSERT_TRUE(s.Ports);
  ASSERT_EQ(s.Ports->size(), 2u);
  const ZADPort& p = s.Ports->at("lan1");
  EXPECT_EQ(p.UntaggedVLAN, 10);
  EXPECT_EQ(p.TaggedVLANs, (std::vector<int64_t>{20, 30}));
  EXPECT_EQ(p.AdminStatus, "up");
  EXPECT_EQ(p.RadiusAuthentication, "dot1x");
  EXPECT_EQ(p.PoEStatus, "enable");
  EXPECT_EQ(p.PoEPriority, 2);
  EXPECT_EQ(p.STPEdgePort, true);
  EXPECT_EQ(p.STPBPDUGuard, false);
  const ZADPort& empty = s.Ports->at("lan2");
  EXPECT_FALSE(empty.UntaggedVLAN);
  EXPECT_FALSE(empty.PoEPriority);
  EXPECT_FALSE(empty.STPEdgePort);
  EXPECT_FALSE(empty.STPBPDUGuard);
  ASSERT_TRUE(s.WiredRadius);
  EXPECT_EQ(s.WiredRadius->NasIdentifier, "nas1");
  EXPECT_EQ(s.WiredRadius->AuthServerAddr, "10.0.0.5");
  EXPECT_EQ(s.WiredRadius->AuthServerPort, 1812);
  EXPECT_EQ(s.WiredRadius->AuthServerSecret, "s1");
  EXPECT_EQ(s.WiredRadius->AcctServerAddr, "10.0.0.6");
  EXPECT_EQ(s.WiredRadius->AcctServerPort, 1813);
  EXPECT_EQ(s.WiredRadius->AcctServerSecret, "s2");
  EXPECT_TRUE(s.WiredRadius->MacAddressBypass);
  EXPECT_EQ(s.WiredRadius->ReauthPeriod, 3600);
  ASSERT_TRUE(s.STP);
  EXPECT_TRUE(s.STP->Enabled);
  EXPECT_EQ(s.STP->Priority, 8);
  ASSERT_TRUE(s.Credentials);
  EXPECT_EQ(s.Credentials->Schema, 1);
  EXPECT_EQ(s.Credentials->Root.PasswordHash, "$6$salt$hash");
  ASSERT_TRUE(s.VexloEndpoints);
  EXPECT_EQ(s.VexloEndpoints->size(), 2u);
  EXPECT_EQ(s.GeneratedAt, "2024-05-01T10:00:00Z");
}

TEST(ExpectedStateDecodeTest, AbsentAndNullStayApartFromZero) {
  auto r = DecodeExpectedState(R"({"ports": {"lan1": {"untagged_vlan": 0, "poe_priority": null,
      "stp_bpdu_guard": false, "stp_edge_port": null}, "lan2": null},
      "wired_radius": null, "stp": null, "credentials": null, "vexlo_endpoints": null})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const ZADPort& p = r->Ports->at("lan1");
  EXPECT_EQ(p.UntaggedVLAN, 0);
  EXPECT_FALSE(p.PoEPriority);
  EXPECT_EQ(p.STPBPDUGuard, false);
  EXPECT_FALSE(p.STPEdgePort);
  // A null port is a port with nothing set, not a missing one.
  ASSERT_EQ(r->Ports->count("lan2"), 1u);
  EXPECT_FALSE(r->Ports->at("lan2").UntaggedVLAN);
  EXPECT_FALSE(r->WiredRadius);
  EXPECT_FALSE(r->STP);
  EXPECT_FALSE(r->Credentials);
  EXPECT_FALSE(r->VexloEndpoints);

  auto none = DecodeExpectedState("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Ports);
  auto emptyPorts = DecodeExpectedState(R"({"ports": {}, "stp": {}})");
  ASSERT_TRUE(emptyPorts.ok());
  ASSERT_TRUE(emptyPorts->Ports);
  EXPECT_TRUE(emptyPorts->Ports->empty());
  ASSERT_TRUE(emptyPorts->STP);
  EXPECT_FALSE(emptyPorts->STP->Enabled);
}

TEST(ExpectedStateDecodeTest, KeysMatchWithoutLetterCaseButPortNamesExactly) {
  auto r = DecodeExpectedState(R"({"Schema_Version": 9, "CAPABILITIES": ["poe"],
      "Ports": {"LAN1": {"POE_STATUS": "enable"}}, "Wired_Radius": {"Auth-Server-Addr": "x"}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SchemaVersion, 9);
  EXPECT_EQ(r->Capabilities, std::vector<std::string>{"poe"});
  ASSERT_EQ(r->Ports->count("LAN1"), 1u);
  EXPECT_EQ(r->Ports->at("LAN1").PoEStatus, "enable");
  EXPECT_EQ(r->WiredRadius->AuthServerAddr, "x");
}

TEST(ExpectedStateDecodeTest, NullListElementsReadAsZero) {
  auto r = DecodeExpectedState(R"({"vlans": [null, 5], "capabilities": [null],
      "ports": {"lan1": {"tagged_vlans": [null, 7]}}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->VLANs, (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(r->Capabilities, std::vector<std::string>{""});
  EXPECT_EQ(r->Ports->at("lan1").TaggedVLANs, (std::vector<int64_t>{0, 7}));
}

TEST(ExpectedStateDecodeTest, RejectsWrongTypesAnywhere) {
  const char* cases[] = {
      R"({"ports": "lan1"})",
      R"({"ports": {"lan1": {"untagged_vlan": 10.5}}})",
      R"({"ports": {"lan1": {"untagged_vlan": "10"}}})",
      R"({"ports": {"lan1": {"tagged_vlans": [10, 2.5]}}})",
      R"({"ports": {"lan1": {"tagged_vlans": 10}}})",
      R"({"ports": {"lan1": {"poe_priority": 1e0}}})",
      R"({"ports": {"lan1": {"stp_bpdu_guard": "true"}}})",
      R"({"ports": {"lan1": {"admin_status": 1}}})",
      R"({"ports": {"lan1": []}})",
      R"({"schema_version": "8"})",
      R"({"schema_version": 8.0})",
      R"({"schema_version": 99999999999999999999})",
      R"({"device": []})",
      R"({"device": {"id": 1.5}})",
      R"({"device": {"mac": false}})",
      R"({"capabilities": "poe"})",
      R"({"capabilities": [1]})",
      R"({"vlans": ["1"]})",
      R"({"wired_radius": {"auth-server-port": "1812"}})",
      R"({"wired_radius": {"mac-address-bypass": 1}})",
      R"({"stp": {"enabled": "yes"}})",
      R"({"stp": {"priority": 32768.5}})",
      R"({"credentials": {"root": "hash"}})",
      R"({"credentials": {"root": {"password_hash": 5}}})",
      R"({"credentials": {"schema": true}})",
      R"({"vexlo_endpoints": []})",
      R"({"generated_at": 1})",
      R"([])",
      R"("text")",
      R"(8)",
      R"({"schema_version": 8)",
      R"({"schema_version": 8} x)",
      "",
  };
  for (const char* doc : cases) {
    auto r = DecodeExpectedState(doc);
    EXPECT_FALSE(r.ok()) << doc;
  }
}

// The error names the field and the types only: the offending value may be a
// numeric secret or password hash, and the error text is logged.
TEST(ExpectedStateDecodeTest, ErrorNamesTheFieldAndNeverTheValue) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {R"({"ports": {"lan1": {"untagged_vlan": 918273645.5}}})",
       "json: cannot unmarshal number into field ZADPort.untagged_vlan of type int64"},
      {R"({"wired_radius": {"auth-server-secret": 918273645}})",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.auth-server-secret of type string"},
      {R"({"wired_radius": {"acct-server-secret": -918273645.75}})",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.acct-server-secret of type string"},
      {R"({"wired_radius": {"auth-server-port": 918273645918273645918273645}})",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.auth-server-port of type int64"},
      {R"({"credentials": {"root": {"password_hash": 918273645}}})",
       "json: cannot unmarshal number into field ZADRootCredentials.password_hash of type string"},
      {R"({"credentials": {"root": {"password_hash": [918273645]}}})",
       "json: cannot unmarshal array into field ZADRootCredentials.password_hash of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeExpectedState(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Message().find("918273645"), std::string::npos);
  }
}

// The deepest document the parser accepts is decoded (free-form members
// copied, unknown ones skipped, everything destroyed) on a stack of the size
// the agent's threads have on a device; one level more is refused.
TEST(ExpectedStateDecodeTest, DeepestAcceptedDocumentFitsADeviceThreadStack) {
  auto nested = [](unsigned levels) {
    std::string open, close;
    for (unsigned i = 0; i < levels; ++i) {
      open += R"({"k":)";
      close += "}";
    }
    return open + "1" + close;
  };
  for (const char* key : {"vexlo_endpoints", "unknown_key"}) {
    SCOPED_TRACE(key);
    const std::string deepest =
        R"({"capabilities":[],")" + std::string(key) + "\":" + nested(json::kMaxDepth - 1) + "}";
    const std::string deeper =
        R"({"capabilities":[],")" + std::string(key) + "\":" + nested(json::kMaxDepth) + "}";
    bool decoded = false;
    std::string deeperError;
    const size_t used = strandel::testing::RunOnStack(kDecodeStack, [&] {
      Executor ex;
      decoded = ex.ApplyPushState(deepest).ok();
      auto r = DecodeExpectedState(deeper);
      if (!r) deeperError = r.error().Message();
    });
    std::cout << "[ stack    ] expected-state document with a deep " << key << ": " << used << " of "
              << kDecodeStack << " bytes\n";
    EXPECT_TRUE(decoded);
    EXPECT_EQ(deeperError, "too deep");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(used, kDecodeStack * 3 / 4);
#endif
  }
}

TEST(ExpectedStateDecodeTest, BareNullIsAnEmptyDocument) {
  auto r = DecodeExpectedState("null");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Capabilities.empty());
  EXPECT_FALSE(r->Ports);
}

TEST(PoESectionTest, MapsLan1To8Only) {
  const std::pair<const char*, const char*> cases[] = {
      {"lan1", "port0"},  {"lan8", "port7"},  {"lan3", "port2"},
      {"lan05", "port4"}, {"lan+2", "port1"}, {"lan0", ""},
      {"lan9", ""},       {"lan12", ""},      {"lan", ""},
      {"lan-1", ""},      {"wan", ""},        {"eth1", ""},
      {"lan1a", ""},      {"LAN1", ""},       {"lan 1", ""},
      {"la", ""},         {"", ""},           {"lan99999999999999999999", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mapPortToPoESection(name), want) << name;
}

}  // namespace
}  // namespace strandel::executor
