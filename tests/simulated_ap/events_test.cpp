#include "simulated_ap/events.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "simulated_ap/item_fields.h"
#include "testutil/testutil.h"

namespace strandel::simulated_ap {
namespace {

using fields::Output;
using fields::S;

using std::chrono::seconds;
using std::chrono::system_clock;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : random_(7) {
    cfg_.AP.MACAddress = "aa:bb:cc:dd:ee:ff";  // batch modulus 32 = 0x20
    cfg_.AP.SerialNumber = "SN123";
    cfg_.AP.Model = "EAP-X";
    cfg_.AP.FirmwareVersion = "fw-1.2";
    cfg_.Simulation.MaxClients = 4;
  }
  std::unique_ptr<Generator> Make() {
    GeneratorOptions opts;
    opts.random = &random_;
    opts.now = [] { return system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(999); };
    return NewGenerator(cfg_, std::move(opts));
  }
  config::Config cfg_;
  telemetry::Random random_;
};

TEST_F(EventsTest, FixedEventDocuments) {
  const int64_t now = Make()->NowSeconds();
  struct Case {
    json::Value item;
    const char* command;
    const char* shell;
    int exit;
    const char* output;
  };
  const Case cases[] = {
      {GenerateClientDisconnect(now, "wlan0", "02:00:00:00:00:01"), "client_disconnect", "disconnect_monitor",
       0,
       R"({"event":"deauthenticated","interface":"wlan0","mac":"02:00:00:00:00:01","reason_category":"client_leaving","reason_code":3,"reason_description":"Deauthenticated because sending STA is leaving","reason_inferred":false,"timestamp":1700000000})"},
      {GenerateHostapdEvent(now, "assoc", "02:00:00:00:00:01", "aa:bb:cc:dd:ee:ff"), "hostapd_event",
       "hostapd_event_subscriber", 0,
       R"({"data":{"addr":"02:00:00:00:00:01","bssid":"aa:bb:cc:dd:ee:ff"},"event":"assoc","hostapd_object":"hostapd.wlan0","timestamp":1700000000})"},
      {GenerateClientExperiencePing(now, "8.8.8.8", 20, ""), "client_experience_ping_result",
       "client_experience_monitor", 0,
       R"({"data":{"avg_rtt":3.5,"dhcp_ip":"192.168.100.50","error_message":null,"jitter":0.8,"max_rtt":5.9,"min_rtt":2.1,"packet_loss":0,"packets_received":5,"packets_sent":5,"success":true,"target":"8.8.8.8","test_type":"client_perspective_tunnel_ping","timestamp":1700000000,"tunnel_peer":"","vlan_id":20}})"},
      {GenerateUnderlayGatewayPing(now, "10.0.0.1"), "client_experience_ping_result",
       "underlay_gateway_monitor", 0,
       R"({"data":{"avg_rtt":1.4,"jitter":0.3,"max_rtt":2,"min_rtt":1,"packet_loss":0,"packets_received":5,"packets_sent":5,"reachability":100,"target":"10.0.0.1","timestamp":1700000000}})"},
      {GenerateHostapdHealthHeartbeat(now, 1, 1, 0, 0), "hostapd_health_heartbeat", "downstream_port_manager",
       0,
       R"({"degraded":0,"failed":0,"global_restart_count_last_hour":0,"healthy":1,"timestamp":1700000000,"total_interfaces":1})"},
      {GenerateServiceWatchdog(now, "rrmd", true, 1), "service_watchdog", "service_watchdog", 0,
       R"({"action":"restart","reason":"procd respawn limit reached","restart_count":1,"service":"rrmd","success":true,"timestamp":1700000000})"},
      {GenerateServiceWatchdog(now, "rrmd", false, 4), "service_watchdog", "service_watchdog", 1, nullptr},
      {GenerateClientVersionSync(cfg_), "client_version_sync", "client_version_sync", 0,
       R"({"client_version":"1.0.0"})"},
      {GenerateHostapdHealthCheck(now, "lan1", "wlan0", "healthy"), "hostapd_health_check",
       "downstream_port_manager", 0,
       R"({"checks":{"control_socket":{"checked_at":1700000000,"path":"/var/run/hostapd/wlan0","status":"healthy"},"ubus_object":{"checked_at":1700000000,"object":"hostapd.wlan0","status":"healthy"},"wpad_service":{"checked_at":1700000000,"status":"healthy"}},"consecutive_failures":0,"failure_reason":null,"health_status":"healthy","interface":"wlan0","mode":"radius","next_recovery_at":null,"port":"lan1","recovery_attempted":false,"recovery_count":0,"recovery_result":"","timestamp":1700000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto& o = c.item.as_object();
    EXPECT_EQ(S(o.at("command")), c.command);
    EXPECT_EQ(S(o.at("shell")), c.shell);
    EXPECT_EQ(o.at("exit_code").as_int64(), c.exit);
    if (c.output != nullptr) {
      EXPECT_EQ(json::Write(o.at("output")), c.output);
    }
  }
}

TEST_F(EventsTest, UnhealthyCheckCarriesItsStatusEverywhere) {
  json::Value item = GenerateHostapdHealthCheck(Make()->NowSeconds(), "lan2", "wlan1", "degraded");
  EXPECT_EQ(item.as_object().at("exit_code").as_int64(), 1);
  const auto& out = Output(item).as_object();
  EXPECT_EQ(S(out.at("health_status")), "degraded");
  for (const char* check : {"wpad_service", "control_socket", "ubus_object"}) {
    EXPECT_EQ(S(out.at("checks").as_object().at(check).as_object().at("status")), "degraded") << check;
  }
}

TEST_F(EventsTest, NeighboursFollowTheConfiguredRadios) {
  {
    cfg_.Radios = {{"phy0", "2.4GHz", 6, 20, 20, ""}, {"phy1", "5G", 14, 80, 20, ""}};  // both map to 0
    auto gen = Make();
    auto n = simulatedNeighbors(cfg_, gen->Slot().batchModulus());
    ASSERT_EQ(n.size(), 4u);
    const int freqs[] = {2412, 5180, 2412, 5180};
    const char* bssids[] = {"02:ff:20:00:00:00", "02:ff:20:01:25:5b", "02:ff:20:02:4a:b6",
                            "02:ff:20:03:6f:11"};
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(n[j].freq, freqs[j]);
      EXPECT_EQ(n[j].bssid, bssids[j]);
      EXPECT_EQ(n[j].signal, -55 - 5 * j);
      EXPECT_EQ(n[j].seen, 100 + 10 * j);
      EXPECT_EQ(n[j].ssid, "Neighbor-" + std::to_string(j));
    }
    const json::Value dump = GenerateRrmScanDump(cfg_, gen->Slot().batchModulus());
    EXPECT_EQ(json::Write(Output(dump).as_object().at("02:ff:20:01:25:5b")),
              R"({"freq":5180,"seen":110,"signal":-60,"ssid":"Neighbor-1"})");
  }
  {
    cfg_.Radios = {{"phy1", "5G", 36, 80, 20, ""}};
    json::Value item = GenerateWifiscanRaw(cfg_, Make()->Slot().batchModulus());
    EXPECT_EQ(S(item.as_object().at("command")), "wifiscan_raw");
    EXPECT_EQ(S(item.as_object().at("shell")), "ucode");
    ASSERT_TRUE(Output(item).is_string()) << "the raw scan is JSON carried as text";
    auto list = json::Parse(S(Output(item)));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->as_array().size(), 4u);
    for (const auto& e : list->as_array()) {
      EXPECT_EQ(e.as_object().at("frequency").as_int64(), 5180);
      EXPECT_EQ(e.as_object().at("channel").as_int64(), 36);
    }
    const std::string first =
        R"([{"bssid":"02:ff:20:00:00:00","channel":36,"frequency":5180,"signal":-55,"ssid":"Neighbor-0"},)";
    EXPECT_EQ(S(Output(item)).substr(0, first.size()), first);
  }
}

TEST_F(EventsTest, PstoreRecord) {
  json::Value item = GeneratePstoreSync(cfg_, "pmsg", 42);
  EXPECT_EQ(S(item.as_object().at("command")), "pmsg_sync");
  EXPECT_EQ(S(item.as_object().at("shell")), "pmsg_sync");
  const auto& out = Output(item).as_object();
  EXPECT_EQ(S(out.at("filename")), "/tmp/pmsg");
  EXPECT_EQ(S(out.at("content")), "[simulated pmsg pstore for SN123]\n");
  EXPECT_EQ(out.at("size_bytes").as_int64(), 25 + 4 + 5);
  EXPECT_EQ(S(out.at("sha256")), "5dff5947d1459baab0c34a0bf26b780086ad053060a283e47aac8859785344a5");
  EXPECT_EQ(out.at("captured_uptime_seconds").as_int64(), 42);
}

TEST_F(EventsTest, CapabilitiesDocumentIsSortedJSONText) {
  cfg_.AP.Model = "";
  cfg_.Radios = {{"phy0", "2G", 1, 20, 20, ""}};
  json::Value item = GenerateCapabilities(cfg_);
  EXPECT_EQ(S(item.as_object().at("command")), "cat /etc/ucentral/capabilities.json");
  EXPECT_EQ(S(item.as_object().at("shell")), "python3");
  EXPECT_EQ(item.as_object().at("exit_code").as_int64(), 0);
  EXPECT_EQ(
      S(Output(item)),
      R"({"compatible":"edgecore,eap101","label_macaddr":"aa:bb:cc:dd:ee:ff","model":"","platform":"ap","wifi":{"radios":[{"band":"2G","frequency":[2412],"max_hw_eirp":23,"max_rx_chains":2,"max_tx_chains":2,"phy":"phy0"}]}})");
}

std::vector<std::string> SplitKeepingEnds(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    cur += c;
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

TEST_F(EventsTest, SystemLogFormat) {
  json::Value item = GenerateLogread(cfg_);
  EXPECT_EQ(S(item.as_object().at("command")), "logread");
  EXPECT_EQ(S(item.as_object().at("shell")), "sh");
  const std::string text = S(Output(item));
  ASSERT_NE(text.back(), '\n');
  auto lines = SplitKeepingEnds(text);
  ASSERT_EQ(lines.size(), 20u);
  const std::regex re(R"(^Jan  1 00:00:(\d\d) ([a-z_]+): .+\n?$)");
  const char* sources[] = {"kernel",
                           "kernel",
                           "netifd",
                           "netifd",
                           "ubus",
                           "hostapd",
                           "hostapd",
                           "ucentral",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "quorlane_strandel",
                           "netifd",
                           "netifd",
                           "kernel",
                           "hostapd",
                           "quorlane_strandel"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
    EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i + 1));
    EXPECT_EQ(m[2], sources[i]);
  }
  EXPECT_EQ(lines[19], "Jan  1 00:00:20 quorlane_strandel: AP SN123 online");
}

TEST(MockKernelLog, RingBufferFormatWithRisingTimes) {
  const std::string text(MockKernelLog());
  ASSERT_EQ(text.back(), '\n');
  auto lines = SplitKeepingEnds(text);
  ASSERT_EQ(lines.size(), 78u);
  const std::regex re(R"(^\[( *)(\d+\.\d{6})\] (.+)\n$)");
  double prev = -1;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    EXPECT_EQ(m[1].length() + m[2].length(), 12u) << line;
    const double t = std::stod(m[2]);
    EXPECT_GT(t, prev) << line;
    prev = t;
    EXPECT_EQ(line.find('%'), std::string::npos) << "no placeholder: " << line;
  }
  EXPECT_EQ(lines.front().substr(0, 14), "[    0.000000]");
  EXPECT_EQ(lines.back().substr(0, 14), "[    8.667890]");
  EXPECT_NE(text.find("5.15.74"), std::string::npos);
  EXPECT_NE(text.find("registered as phy0"), std::string::npos);
  EXPECT_NE(text.find("registered as phy1"), std::string::npos);
  EXPECT_NE(text.find("US"), std::string::npos);
}

TEST_F(EventsTest, ChurnItems) {
  auto gen = Make();
  auto names = [](const std::vector<json::Value>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      const auto& o = i.as_object();
      std::string n = S(o.at("command"));
      if (o.at("output").as_object().contains("event")) n += ":" + S(o.at("output").as_object().at("event"));
      out.push_back(n);
    }
    return out;
  };
  EXPECT_EQ(names(churnEventItems(*gen, 1, "m", "b")),
            (std::vector<std::string>{"hostapd_event:assoc", "hostapd_event:sta-authorized"}));
  auto leave = churnEventItems(*gen, -1, "m", "b");
  EXPECT_EQ(names(leave),
            (std::vector<std::string>{"hostapd_event:disassoc", "client_disconnect:deauthenticated"}));
  EXPECT_EQ(S(Output(leave[1]).as_object().at("interface")), "wlan0");
  EXPECT_TRUE(churnEventItems(*gen, 0, "", "").empty());
}

TEST_F(EventsTest, StateGatedBuilders) {
  auto gen = Make();
  StateFlags off;
  EXPECT_TRUE(rrmScanItems(*gen, off).empty());
  EXPECT_TRUE(wifiScanItems(*gen, off).empty());
  EXPECT_TRUE(clientExperienceItems(*gen, off).empty());
  EXPECT_TRUE(underlayGatewayItems(*gen, off).empty());
  EXPECT_TRUE(healthCheckItems(*gen, off).empty());
  EXPECT_TRUE(healthHeartbeatItems(*gen, off).empty());
  EXPECT_FALSE(serviceWatchdogItem(*gen, off).has_value());

  StateFlags on;
  on.IEEE80211kEnabled = on.WifiScanEnabled = on.UnderlayGatewayPings = on.ClientExperiencePings = true;
  on.HasRadiusDownstreamInterface = true;
  on.ClientExperiencePingTargets = {"a.example", "b.example"};
  on.TestVlanID = 0;
  EXPECT_TRUE(clientExperienceItems(*gen, on).empty()) << "no VLAN, no pings";
  on.TestVlanID = 30;
  on.TunnelPeer = "";
  auto pings = clientExperienceItems(*gen, on);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(S(Output(pings[1]).as_object().at("data").as_object().at("target")), "b.example");
  EXPECT_EQ(Output(pings[1]).as_object().at("data").as_object().at("vlan_id").as_int64(), 30);
  auto underlay = underlayGatewayItems(*gen, on);
  ASSERT_EQ(underlay.size(), 1u);
  EXPECT_EQ(S(Output(underlay[0]).as_object().at("data").as_object().at("target")), "10.0.0.1");
  on.TunnelPeer = "172.16.0.9";
  EXPECT_EQ(S(Output(underlayGatewayItems(*gen, on)[0]).as_object().at("data").as_object().at("target")),
            "172.16.0.9");
  EXPECT_EQ(rrmScanItems(*gen, on).size(), 1u);
  EXPECT_EQ(wifiScanItems(*gen, on).size(), 1u);
  auto health = healthCheckItems(*gen, on);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(S(Output(health[0]).as_object().at("port")), "lan1");
  EXPECT_EQ(Output(healthHeartbeatItems(*gen, on)[0]).as_object().at("total_interfaces").as_int64(), 1);
  auto wd = serviceWatchdogItem(*gen, on);
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(S(Output(*wd).as_object().at("service")), "rrmd");
}

std::vector<std::string> Commands(const std::vector<json::Value>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(S(i.as_object().at("command")));
  return out;
}

TEST_F(EventsTest, ImmediateBatchForAnAccessPoint) {
  testing::TempDir dir;
  cfg_.Connection.CertFile =
      dir.Write("cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  cfg_.Simulation.PstoreSyncEnabled = true;
  auto gen = Make();
  auto items = AccessPointImmediateItems(*gen, 5);
  EXPECT_EQ(Commands(items),
            (std::vector<std::string>{"client_version_sync", "extract_openwrt_tip_info",
                                      "extract_serial_number", "cat /etc/ucentral/capabilities.json",
                                      "/usr/share/ucentral/telemetry.uc", "logread", "dmesg", "cert_sync",
                                      "crashlog_sync", "consolelog_sync", "pmsg_sync"}));
  EXPECT_EQ(S(Output(items[1])), "fw-1.2");
  EXPECT_EQ(S(Output(items[2])), "SN123");
  EXPECT_EQ(S(Output(items[6])), std::string(MockKernelLog()));
  EXPECT_EQ(
      json::Write(Output(items[7])),
      R"({"certificate":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n","csr":null,"serial":"SN123"})");
  // The pstore records were reported; a new client of the same process does not repeat them.
  auto again = AccessPointImmediateItems(*Make(), 0);
  EXPECT_EQ(Commands(again).back(), "cert_sync");
}

TEST_F(EventsTest, ImmediateBatchForASwitchWithoutCertificate) {
  cfg_.AP.DeviceType = "switch";
  cfg_.Connection.CertFile = "/nonexistent/cert.pem";
  auto items = SwitchImmediateItems(
      cfg_, 0,
      std::vector<json::Value>{json::Object{{"command", "sysinfo"}}, json::Object{{"command", "version"}},
                               json::Object{{"command", "ports"}}});
  EXPECT_EQ(Commands(items), (std::vector<std::string>{"sysinfo", "version", "ports", "extract_serial_number",
                                                       "logread", "dmesg"}));
}

}  // namespace
}  // namespace strandel::simulated_ap
