#include "simulated_ap/population.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "simulated_ap/builders.h"
#include "simulated_ap/item_fields.h"
#include "telemetry/ingest.h"

namespace strandel::simulated_ap {
namespace {

using fields::Keys;
using fields::Out;
using fields::S;

using std::chrono::seconds;
using std::chrono::system_clock;

// The population's addresses, as the telemetry document asks for them.
StationMAC Station(Generator& gen) {
  return [&gen](int index) { return gen.StableMAC(index); };
}

// `count` association records from index 0 on, read back from their text.
json::Array Associations(telemetry::Random& random, const StationMAC& stations, int count,
                         std::string_view band) {
  return fields::Written(
             [&](json::TextWriter& w) { WriteMockAssociations(w, random, stations, count, 0, "b", band); })
      .as_array();
}

bool IsLocalUnicastMAC(const std::string& mac) {
  static const std::regex kRe("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
  if (!std::regex_match(mac, kRe)) return false;
  const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
  return (first & 1) == 0 && (first & 2) == 2;
}

class GeneratorTest : public ::testing::Test {
 protected:
  GeneratorTest() : random_(42) {
    cfg_.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
    cfg_.AP.SerialNumber = "SN123";
    cfg_.Simulation.MaxClients = 11;  // 8 at start
    cfg_.Simulation.MemoryTotal = 503091200;
    cfg_.Simulation.MemoryFree = 268021760;
    cfg_.Simulation.LoadAverage = {0.1, 0.15, 0.12};
    cfg_.Radios = {{"phy0", "2G", 6, 20, 20, "US"}, {"phy1", "5G", 36, 80, 23, "US"}};
    cfg_.Interfaces = {{"wlan0", "Office", "ap", "phy0", "psk2", true},
                       {"wlan1", "Office5", "ap", "phy1", "psk2", true},
                       {"wlan2", "Guest", "ap", "phy9", "none", true}};
  }

  std::unique_ptr<Generator> Make(WiredSources wired = {}) {
    GeneratorOptions opts;
    opts.random = &random_;
    opts.now = [this] { return now_; };
    opts.wired = std::move(wired);
    return NewGenerator(cfg_, std::move(opts));
  }

  config::Config cfg_;
  telemetry::Random random_;
  system_clock::time_point now_ = system_clock::time_point(seconds(1700000000));
};

TEST_F(GeneratorTest, SlotCallsAreTheSendSlots) {
  auto gen = Make();
  EXPECT_EQ(gen->Slot().batchModulus(), 32);
  now_ = system_clock::time_point(seconds(1700000040 - (1700000040 % 60) + 32));
  EXPECT_LT(gen->SlotDelay().count(), 1000);
  base::OneShot stop;
  EXPECT_TRUE(gen->WaitForSlot(stop));
  now_ += seconds(1);
  EXPECT_GE(gen->SlotDelay().count(), 59000);
}

TEST_F(GeneratorTest, ChurnKeepsCountInRangeAndDeparturesReportArrivals) {
  cfg_.Simulation.MaxClients = 4;
  auto gen = Make();
  EXPECT_EQ(gen->clientCount(), 3);
  std::vector<std::string> arrived;
  int arrivals = 0, departures = 0;
  for (int k = 0; k < 2000; ++k) {
    const int before = gen->clientCount();
    ChurnEvent ev = gen->ChurnOnce();
    const int after = gen->clientCount();
    ASSERT_EQ(after - before, ev.delta);
    ASSERT_GE(after, 0);
    ASSERT_LE(after, 4);
    if (ev.delta == 0) {
      EXPECT_TRUE(ev.mac.empty());
      EXPECT_TRUE(ev.bssid.empty());
      continue;
    }
    EXPECT_EQ(ev.bssid, "aa:bb:cc:dd:ee:ff");
    EXPECT_TRUE(IsLocalUnicastMAC(ev.mac)) << ev.mac;
    if (ev.delta > 0) {
      ++arrivals;
      arrived.push_back(ev.mac);
    } else {
      ++departures;
      if (!arrived.empty()) {
        EXPECT_EQ(ev.mac, arrived.back()) << "the newest arrival leaves first";
        arrived.pop_back();
      }
    }
    EXPECT_EQ(gen->ActiveMACCount(), arrived.size());
  }
  EXPECT_GT(arrivals, 100);
  EXPECT_GT(departures, 100);
}

TEST_F(GeneratorTest, NoClientsNoChurn) {
  cfg_.Simulation.MaxClients = 0;
  auto gen = Make();
  for (int k = 0; k < 200; ++k) EXPECT_EQ(gen->ChurnOnce().delta, 0);
}

TEST_F(GeneratorTest, TelemetryDocumentShape) {
  auto gen = Make();
  json::Value item = fields::Document(gen->GenerateTelemetry(125));
  const auto& top = item.as_object();
  EXPECT_EQ(S(top.at("command")), "/usr/share/ucentral/telemetry.uc");
  EXPECT_EQ(S(top.at("shell")), "sh");
  EXPECT_EQ(top.at("exit_code").as_int64(), 0);
  const auto& out = Out(item);
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"clients", "interfaces", "link-state", "mac_table", "ports",
                                                 "radios", "unit"}));

  const auto& radios = out.at("radios").as_array();
  ASSERT_EQ(radios.size(), 2u);
  const auto& r0 = radios[0].as_object();
  EXPECT_EQ(Keys(r0), (std::vector<std::string>{"active_ms", "band", "busy_ms", "channel",
                                                "channel_busy_time", "channel_width", "channels", "frequency",
                                                "phy", "survey", "temperature", "tx_power"}));
  EXPECT_EQ(S(r0.at("phy")), "phy0:2G");
  EXPECT_EQ(r0.at("frequency").as_array()[0].as_int64(), 2437);
  EXPECT_EQ(radios[1].as_object().at("frequency").as_array()[0].as_int64(), 5180);
  const int64_t busy = r0.at("busy_ms").as_int64();
  const int64_t p = busy * 100 / 60000;
  const auto& cbt = r0.at("channel_busy_time").as_object();
  EXPECT_EQ(cbt.at("total").as_int64(), p);
  EXPECT_EQ(cbt.at("rx").as_int64(), p * 6 / 10);
  EXPECT_EQ(cbt.at("tx").as_int64(), p * 4 / 10);
  EXPECT_EQ(r0.at("survey").as_array()[0].as_object().at("busy").as_int64(), busy);

  const auto& ifaces = out.at("interfaces").as_array();
  ASSERT_EQ(ifaces.size(), 4u);
  EXPECT_EQ(json::Write(ifaces[0]), R"({"ipv4":{"addresses":["10.0.21.193/24"]},"name":"up0v0"})");
  const size_t wantCounts[] = {3, 2, 2};  // 8 clients over 3 interfaces
  const char* wantBSSID[] = {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:00", "aa:bb:cc:dd:ee:01"};
  int index = 0;
  for (size_t j = 0; j < 3; ++j) {
    const auto& ssid = ifaces[j + 1].as_object().at("ssids").as_array()[0].as_object();
    EXPECT_EQ(Keys(ssid),
              (std::vector<std::string>{"associations", "band", "bssid", "iface", "mode", "phy", "ssid"}));
    EXPECT_EQ(S(ssid.at("bssid")), wantBSSID[j]);
    const auto& assoc = ssid.at("associations").as_array();
    ASSERT_EQ(assoc.size(), wantCounts[j]);
    for (const auto& a : assoc) {
      const auto& o = a.as_object();
      EXPECT_EQ(Keys(o),
                (std::vector<std::string>{"station", "bssid", "ipaddr_v4", "rssi", "rx_bytes", "tx_bytes",
                                          "rx_packets", "tx_packets", "tx_failed", "tx_retries", "rx_rate",
                                          "tx_rate", "connected", "inactive", "rx_duration", "tx_duration",
                                          "ack_signal", "ack_signal_avg", "dynamic_vlan"}));
      EXPECT_EQ(S(o.at("ipaddr_v4")), generateClientIP(index++));
      EXPECT_EQ(S(o.at("bssid")), wantBSSID[j]);
      EXPECT_EQ(o.at("rx_packets").as_int64(), o.at("rx_bytes").as_int64() / 1000);
      EXPECT_EQ(o.at("tx_failed"), o.at("tx_retries"));
      EXPECT_LT(o.at("tx_failed").as_int64(), std::max<int64_t>(1, o.at("tx_packets").as_int64() / 10));
      EXPECT_TRUE(o.at("dynamic_vlan").is_null());
      EXPECT_TRUE(IsLocalUnicastMAC(S(o.at("station"))));
      const int64_t rssi = o.at("rssi").as_int64();
      EXPECT_GE(rssi, -70);
      EXPECT_LE(rssi, -30);
      EXPECT_GE(o.at("ack_signal").as_int64(), rssi);
    }
  }
  // The interface whose radio matches nothing has empty phy and band and plain bitrates.
  const auto& guest = ifaces[3].as_object().at("ssids").as_array()[0].as_object();
  EXPECT_EQ(S(guest.at("phy")), "");
  EXPECT_EQ(S(guest.at("band")), "");
  EXPECT_EQ(guest.at("associations").as_array()[0].as_object().at("rx_rate").as_object().size(), 1u);

  const auto& unit = out.at("unit").as_object();
  EXPECT_EQ(Keys(unit), (std::vector<std::string>{"cpu_load", "load", "memory", "temperature", "uptime"}));
  EXPECT_EQ(unit.at("uptime").as_int64(), 125);
  EXPECT_EQ(json::Write(unit.at("cpu_load")), "[7]");
  EXPECT_EQ(json::Write(unit.at("load")), "[0.1,0.15,0.12]");
  EXPECT_EQ(json::Write(unit.at("memory")),
            R"({"buffered":25154560,"cached":50309120,"free":268021760,"total":503091200})");
  const double temp = unit.at("temperature").as_array()[0].as_double();
  EXPECT_GE(temp, 45.0);
  EXPECT_LT(temp, 50.0);

  // No port source plugged in: no ports, an empty map, the three fixed wired clients.
  EXPECT_TRUE(out.at("ports").as_array().empty());
  EXPECT_TRUE(out.at("link-state").as_object().empty());
  EXPECT_EQ(out.at("clients"), out.at("mac_table"));
  ASSERT_EQ(out.at("clients").as_array().size(), 3u);
  EXPECT_EQ(
      json::Write(out.at("clients").as_array()[2]),
      R"({"mac":"98:b7:85:20:d3:a6","port":"lan2","vlan":10,"ip":"172.16.5.30","auth_state":"authorized","auth_status":true})");
}

TEST_F(GeneratorTest, EmptyRadiosAndInterfaces) {
  cfg_.Radios.clear();
  cfg_.Interfaces.clear();
  json::Value item = fields::Document(Make()->GenerateTelemetry(0));
  EXPECT_TRUE(Out(item).at("radios").as_array().empty());
  EXPECT_EQ(Out(item).at("interfaces").as_array().size(), 1u);
}

TEST_F(GeneratorTest, StationMACsAreStablePerClientIndex) {
  auto gen = Make();
  auto stations = [&](const json::Value& item) {
    std::vector<std::string> macs;
    const auto& ifaces = Out(item).at("interfaces").as_array();
    for (size_t j = 1; j < ifaces.size(); ++j) {
      for (const auto& a :
           ifaces[j].as_object().at("ssids").as_array()[0].as_object().at("associations").as_array()) {
        macs.push_back(S(a.as_object().at("station")));
      }
    }
    return macs;
  };
  const auto first = stations(fields::Document(gen->GenerateTelemetry(1)));
  const auto second = stations(fields::Document(gen->GenerateTelemetry(2)));
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
  // A later document with more clients keeps the known indexes' addresses.
  const json::Array more = Associations(random_, Station(*gen), 10, "2G");
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(S(more[k].as_object().at("station")), first[k]);
}

TEST_F(GeneratorTest, ConcurrentDocumentsAgreeOnStationMACs) {
  cfg_.Simulation.MaxClients = 64;
  auto gen = Make();
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        if (t == 0) gen->ChurnOnce();
        const json::Array assoc = Associations(random_, Station(*gen), 40, "5G");
        std::vector<std::string> macs;
        for (const auto& a : assoc) macs.push_back(S(a.as_object().at("station")));
        if (seen[t].empty()) seen[t] = macs;
        EXPECT_EQ(seen[t], macs);
        gen->GenerateTelemetry(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST_F(GeneratorTest, PortAndClientSourcesAndTheirFallbacks) {
  int collected = 0, mocked = 0;
  auto mockPorts = [&] {
    ++mocked;
    PortsSection s;
    s.ports.emplace_back(json::Object{{"name", "eth0"}});
    s.linkState = json::Object{{"upstream", json::Object{}}};
    return WritePorts(s);
  };
  {
    WiredSources w;
    w.collectPorts = [&] {
      ++collected;
      return PortsSection{};
    };
    w.mockPorts = mockPorts;
    w.collectClients = [] { return json::Array{}; };
    json::Value item = fields::Document(Make(w)->GenerateTelemetry(0));
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(mocked, 1);
    EXPECT_EQ(json::Write(Out(item).at("ports")), R"([{"name":"eth0"}])");
    EXPECT_EQ(json::Write(Out(item).at("link-state")), R"({"upstream":{}})");
    EXPECT_EQ(Out(item).at("clients").as_array().size(), 3u);
  }
  {
    WiredSources w;
    w.collectPorts = [] {
      PortsSection s;
      s.ports.emplace_back(json::Object{{"name", "lan1"}});
      s.linkState = json::Object{{"downstream", json::Object{}}};
      return s;
    };
    w.mockPorts = mockPorts;
    w.collectClients = [] { return json::Array{json::Object{{"mac", "00:11:22:33:44:55"}}}; };
    json::Value item = fields::Document(Make(w)->GenerateTelemetry(0));
    EXPECT_EQ(mocked, 1) << "real ports need no mock";
    EXPECT_EQ(json::Write(Out(item).at("ports")), R"([{"name":"lan1"}])");
    EXPECT_EQ(json::Write(Out(item).at("clients")), R"([{"mac":"00:11:22:33:44:55"}])");
    EXPECT_EQ(Out(item).at("mac_table"), Out(item).at("clients"));
  }
}

TEST_F(GeneratorTest, TelemetryEncodesToWireForm) {
  auto gen = Make();
  auto wire = telemetry::ToWireItem(gen->GenerateTelemetry(3));
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(S(wire->as_object().at("command")), "/usr/share/ucentral/telemetry.uc");
}

}  // namespace
}  // namespace strandel::simulated_ap
