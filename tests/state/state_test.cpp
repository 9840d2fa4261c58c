#include "state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace strandel::state {
namespace {

json::Object Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  if (!v.ok() || !v->is_object()) return {};
  json::NumbersToDoubles(*v);  // as server commands deliver them
  return v->get_object();
}

TEST(ParseTest, EmptyDataGivesCreationDefaults) {
  const Fields f = Parse(json::Object{});
  EXPECT_EQ(f.WifiScanInterval, 300);
  EXPECT_FALSE(f.WifiScanEnabled);
  EXPECT_TRUE(f.FirmwareVersion.empty());
  EXPECT_TRUE(f.Endpoints.LoadBalancing.empty());
  EXPECT_FALSE(f.Configuration.has_value());
  EXPECT_EQ(f.DeployedAccessPointCount, 0);
}

TEST(ParseTest, FullPush) {
  const Fields f = Parse(Obj(R"({
    "firmware_version":"2.1.0","ieee80211k_enabled":true,"wifi_scan_enabled":true,
    "wifi_scan_interval":45.9,"underlay_gateway_pings":true,"client_experience_pings":true,
    "client_experience_ping_targets":["a.example",7,"b.example",null],
    "test_vlan_id":-12.7,"tunnel_peer":"10.0.0.1","tunnel_type":"gre",
    "intended_node":"node2.example","strandel_intended_version":"1.0.35",
    "deployed_access_point_count":300,
    "downstream_port_config":{"lan1":{"mode":"trunk"},"lan2":{"mode":"radius"}},
    "configuration":{"uuid":"cfg-1","ports":[1,2]},
    "unknown_key":{"ignored":true}})"));
  EXPECT_EQ(f.FirmwareVersion, "2.1.0");
  EXPECT_TRUE(f.IEEE80211kEnabled);
  EXPECT_TRUE(f.WifiScanEnabled);
  EXPECT_EQ(f.WifiScanInterval, 45);
  EXPECT_TRUE(f.UnderlayGatewayPings);
  EXPECT_TRUE(f.ClientExperiencePings);
  EXPECT_EQ(f.ClientExperiencePingTargets, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(f.TestVlanID, -12);
  EXPECT_EQ(f.TunnelPeer, "10.0.0.1");
  EXPECT_EQ(f.TunnelType, "gre");
  EXPECT_EQ(f.IntendedNode, "node2.example");
  EXPECT_EQ(f.StrandelIntendedVersion, "1.0.35");
  EXPECT_EQ(f.DeployedAccessPointCount, 300);
  EXPECT_TRUE(f.HasRadiusDownstreamInterface);
  ASSERT_TRUE(f.Configuration.has_value());
  EXPECT_EQ(json::Write(json::Value(*f.Configuration)), R"({"uuid":"cfg-1","ports":[1,2]})");
  EXPECT_EQ(f.ConfigUUID, "cfg-1");
}

TEST(ParseTest, WrongTypesFallBackToDefaults) {
  const Fields f = Parse(Obj(R"({
    "firmware_version":1,"ieee80211k_enabled":"true","wifi_scan_enabled":1,
    "client_experience_ping_targets":"a.example","test_vlan_id":"10","tunnel_peer":[],
    "deployed_access_point_count":true,"vexlo_endpoints":"host","downstream_port_config":[],
    "configuration":"{}"})"));
  EXPECT_EQ(f.FirmwareVersion, "");
  EXPECT_FALSE(f.IEEE80211kEnabled);
  EXPECT_FALSE(f.WifiScanEnabled);
  EXPECT_TRUE(f.ClientExperiencePingTargets.empty());
  EXPECT_EQ(f.TestVlanID, 0);
  EXPECT_EQ(f.TunnelPeer, "");
  EXPECT_EQ(f.DeployedAccessPointCount, 0);
  EXPECT_EQ(f.Endpoints, Endpoints{});
  EXPECT_FALSE(f.HasRadiusDownstreamInterface);
  EXPECT_FALSE(f.Configuration.has_value());
  EXPECT_EQ(f.ConfigUUID, "");
}

TEST(ParseTest, WifiScanInterval) {
  struct Case {
    const char* value;
    int32_t want;
  };
  const Case cases[] = {
      {"10", 30},
      {"1", 30},
      {"29.9", 30},
      {"30", 30},
      {"45", 45},
      {"0", 300},
      {"0.9", 300},
      {"-5", 300},
      {"\"60\"", 300},
      {"null", 300},
      {"1e300", std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Parse(Obj(std::string(R"({"wifi_scan_interval":)") + c.value + "}")).WifiScanInterval, c.want);
  }
  EXPECT_EQ(Parse(json::Object{}).WifiScanInterval, 300);
}

// Integers that do not fit 32 bits saturate instead of wrapping, whatever
// number kind the value arrived as.
TEST(ParseTest, OutOfRangeIntegersSaturate) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    json::Value v;
    int32_t want;
  };
  const Case cases[] = {
      {json::Value(1e12), kMax},
      {json::Value(-1e12), kMin},
      {json::Value(2147483647.9), kMax},
      {json::Value(-2147483648.9), kMin},
      {json::Value(int64_t{1} << 40), kMax},
      {json::Value(-(int64_t{1} << 40)), kMin},
      {json::Value(uint64_t{18446744073709551615u}), kMax},
      {json::Value(-0.5), 0},
      {json::Value(int64_t{-7}), -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Write(c.v));
    json::Object data;
    data["test_vlan_id"] = c.v;
    data["deployed_access_point_count"] = c.v;
    const Fields f = Parse(data);
    EXPECT_EQ(f.TestVlanID, c.want);
    EXPECT_EQ(f.DeployedAccessPointCount, c.want);
  }
}

TEST(ParseTest, KeysMatchExactlyFirstThenIgnoringCase) {
  EXPECT_EQ(Parse(Obj(R"({"Firmware_Version":"b","firmware_version":"a"})")).FirmwareVersion, "a");
  EXPECT_EQ(Parse(Obj(R"({"FIRMWARE_VERSION":"b"})")).FirmwareVersion, "b");
}

TEST(ParseTest, RadiusModeMustMatchExactly) {
  struct Case {
    const char* config;
    bool want;
  };
  const Case cases[] = {
      {R"({"p1":{"mode":"radius"}})", true},
      {R"({"p1":{"mode":"RADIUS"}})", false},
      {R"({"p1":"radius","p2":{"mode":["radius"]},"p3":{"mode":"radius "}})", false},
      {R"({"p1":{"mode":"access"},"p2":{"mode":"radius"}})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(Parse(Obj(std::string(R"({"downstream_port_config":)") + c.config + "}"))
                  .HasRadiusDownstreamInterface,
              c.want);
  }
}

TEST(EndpointsTest, ListAndObjectForms) {
  struct Case {
    const char* value;
    Endpoints want;
  };
  const Case cases[] = {
      {R"(["lb1.example",{"domain_name":"lb2.example","name":"LB 2"},42])",
       {{{"lb1.example", ""}, {"lb2.example", "LB 2"}}, {}}},
      {R"({"load_balancing":[],"failover":[{"name":"only name"}]})", {{}, {{"", "only name"}}}},
      {R"({"load_balancing":["a",{"domain_name":1,"name":null}],"failover":"b"})",
       {{{"a", ""}, {"", ""}}, {}}},
      {R"({})", {}},
      {R"("host")", {}},
      {R"(7)", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto v = json::Parse(c.value);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(parseEndpoints(&*v), c.want);
    EXPECT_EQ(Parse(Obj(std::string(R"({"vexlo_endpoints":)") + c.value + "}")).Endpoints, c.want);
  }
  EXPECT_EQ(parseEndpoints(nullptr), Endpoints{});
  EXPECT_TRUE(toEndpointList(nullptr).empty());
}

TEST(DeviceStateTest, StartsWithDefaultsAndEachPushReplacesEverything) {
  DeviceState st;
  EXPECT_EQ(st.Snapshot().WifiScanInterval, 300);

  st.Update(Obj(R"({"wifi_scan_enabled":true,"wifi_scan_interval":60,"configuration":{"uuid":"u"},
                    "client_experience_ping_targets":["x"]})"));
  Fields first = st.Snapshot();
  EXPECT_TRUE(first.WifiScanEnabled);
  EXPECT_EQ(first.WifiScanInterval, 60);
  EXPECT_EQ(first.ConfigUUID, "u");

  st.Update(Obj(R"({"firmware_version":"2"})"));
  const Fields second = st.Snapshot();
  EXPECT_FALSE(second.WifiScanEnabled);
  EXPECT_EQ(second.WifiScanInterval, 300);
  EXPECT_FALSE(second.Configuration.has_value());
  EXPECT_TRUE(second.ClientExperiencePingTargets.empty());
  EXPECT_EQ(second.FirmwareVersion, "2");

  // Snapshots are copies: changing one leaves the state alone.
  first.FirmwareVersion = "changed";
  EXPECT_EQ(st.Snapshot().FirmwareVersion, "2");
}

// Readers must only ever see one whole push; run under TSan to check the lock.
TEST(DeviceStateTest, SnapshotsNeverMixTwoPushes) {
  DeviceState st;
  const json::Object a = Obj(R"({"tunnel_peer":"a","tunnel_type":"a","test_vlan_id":1})");
  const json::Object b = Obj(R"({"tunnel_peer":"b","tunnel_type":"b","test_vlan_id":2})");
  st.Update(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) st.Update(i % 2 ? a : b);
    stop = true;
  });
  int torn = 0;
  int reads = 0;
  while (!stop || reads == 0) {
    const Fields f = st.Snapshot();
    ++reads;
    const bool isA = f.TunnelPeer == "a";
    if ((f.TunnelType == "a") != isA || f.TestVlanID != (isA ? 1 : 2)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace strandel::state
