#include "simulated_ap/builders.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/encoding.h"
#include "telemetry/ingest.h"

namespace strandel::simulated_ap {

namespace {

std::string Hex2(unsigned v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
  return buf;
}

int ParseHexByte(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// ---- values derived from the configuration ----------------------------------

int ChannelFrequency(std::string_view band, int channel) {
  if (band == "2G") return 2407 + 5 * channel;
  if (band == "5G") {
    const bool listed = (channel >= 36 && channel <= 64) || (channel >= 100 && channel <= 144) ||
                        (channel >= 149 && channel <= 165);
    return listed ? 5000 + 5 * channel : 0;
  }
  if (band == "6G") return 5950 + 5 * channel;
  return 0;
}

int FrequencyToChannel(int f) {
  if (f == 2484) return 14;
  if (f >= 2412 && f <= 2472) return (f - 2407) / 5;
  if (f >= 5000 && f <= 5949) return (f - 5000) / 5;
  if (f >= 5950) return (f - 5950) / 5;
  return 0;
}

std::string generateClientIP(int64_t index) {
  const int64_t n = index + 100;
  return "192.168." + std::to_string(n / 256 + 1) + "." + std::to_string(n % 256);
}

std::string fakeSha256(std::string_view text) {
  const base::Sha256Digest d = base::Sha256(text);
  return base::HexLower(d.data(), d.size());
}

std::string generateBSSID(std::string_view mac, int offset) {
  if (mac.size() < 17) return std::string(mac);
  int v = ParseHexByte(mac.substr(15, 2));
  if (v < 0) v = 0;
  const int last = ((offset + v) % 256 + 256) % 256;
  return std::string(mac.substr(0, mac.size() - 2)) + Hex2(static_cast<unsigned>(last));
}

std::string generateRandomMAC(telemetry::Random& random) {
  std::string out;
  out.reserve(17);
  for (int i = 0; i < 6; ++i) {
    unsigned b = random.Byte();
    if (i == 0) b = (b & ~1u) | 2u;  // locally administered unicast
    if (i > 0) out += ':';
    out += Hex2(b);
  }
  return out;
}

// ---- parts of the telemetry document -------------------------------------------

PortsText WritePorts(PortsSection section) {
  PortsText t;
  t.ports = json::Write(json::Value(std::move(section.ports)));
  // Without any port source there is no map; an empty one keeps the member's type.
  if (!section.linkState.is_null()) t.linkState = json::Write(section.linkState);
  return t;
}

RateDraw DrawRate(telemetry::Random& random, std::string_view band) {
  static constexpr int kHT20[] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
  RateDraw r;
  auto he = [&](int64_t perStream) {
    r.kind = RateDraw::Kind::kHE;
    r.mcs = random.Intn(12);
    r.nss = 1 + random.Intn(2);
    r.bitrate = (r.mcs + 1) * perStream * r.nss;
    r.chwidth = 80;
  };
  if (band == "2G" || band == "2.4GHz") {
    r.kind = RateDraw::Kind::kHT;
    r.mcs = random.Intn(8);
    r.bitrate = kHT20[r.mcs];
    r.chwidth = 20;
  } else if (band == "5G" || band == "5GHz") {
    if (random.Float32() < 0.3f) {
      he(50000);
    } else {
      r.kind = RateDraw::Kind::kVHT;
      r.mcs = random.Intn(10);
      r.nss = 1 + random.Intn(2);
      r.bitrate = (r.mcs + 1) * 43300 * r.nss;
      r.sgi = random.Float32() < 0.5f;
      if (r.sgi) r.bitrate = static_cast<int64_t>(static_cast<double>(r.bitrate) * 1.11);
      r.chwidth = 80;
    }
  } else if (band == "6G" || band == "6GHz") {
    he(60000);
  } else {
    r.bitrate = 10000 + random.Intn(100000);
  }
  return r;
}

void WriteRate(json::TextWriter& w, const RateDraw& r) {
  w.BeginObject().Key("bitrate").Int(r.bitrate);
  switch (r.kind) {
    case RateDraw::Kind::kHT:
      w.Key("chwidth").Int(r.chwidth).Key("ht").Bool(true).Key("mcs").Int(r.mcs);
      break;
    case RateDraw::Kind::kVHT:
      w.Key("chwidth").Int(r.chwidth).Key("mcs").Int(r.mcs).Key("nss").Int(r.nss);
      if (r.sgi) w.Key("sgi").Bool(true);
      w.Key("vht").Bool(true);
      break;
    case RateDraw::Kind::kHE:
      w.Key("chwidth").Int(r.chwidth).Key("he").Bool(true).Key("he_dcm").Int(0).Key("he_gi").Int(0);
      w.Key("mcs").Int(r.mcs).Key("nss").Int(r.nss);
      break;
    case RateDraw::Kind::kOther:
      break;
  }
  w.EndObject();
}

void WriteMockAssociations(json::TextWriter& w, telemetry::Random& random, const StationMAC& station,
                           int count, int offset, const std::string& bssid, std::string_view band) {
  w.BeginArray();
  for (int i = 0; i < count; ++i) {
    const int k = offset + i;
    w.BeginObject();
    w.Key("station").String(station(k));
    w.Key("bssid").String(bssid);
    w.Key("ipaddr_v4").String(generateClientIP(k));
    const int64_t rssi = -70 + random.Intn(41);
    const int64_t rxBytes = 1000000 + random.Intn(49000000);
    const int64_t txBytes = 500000 + random.Intn(9500000);
    const int64_t rxPackets = rxBytes / 1000;
    const int64_t txPackets = txBytes / 1000;
    const int64_t failed = random.Intn(txPackets / 10);
    w.Key("rssi").Int(rssi);
    w.Key("rx_bytes").Int(rxBytes);
    w.Key("tx_bytes").Int(txBytes);
    w.Key("rx_packets").Int(rxPackets);
    w.Key("tx_packets").Int(txPackets);
    w.Key("tx_failed").Int(failed);
    w.Key("tx_retries").Int(failed);
    const RateDraw rate = DrawRate(random, band);
    w.Key("rx_rate");
    WriteRate(w, rate);
    w.Key("tx_rate");
    WriteRate(w, rate);
    w.Key("connected").Int(60 + random.Intn(3600));
    w.Key("inactive").Int(random.Intn(30));
    w.Key("rx_duration").Int(random.Intn(50000000));
    w.Key("tx_duration").Int(random.Intn(100000000));
    w.Key("ack_signal").Int(rssi + random.Intn(10));
    w.Key("ack_signal_avg").Int(rssi + random.Intn(5));
    w.Key("dynamic_vlan").Null();
    w.EndObject();
  }
  w.EndArray();
}

RadioEnvironment radioEnvironment(telemetry::Random& random, std::string_view band, double temperatureBase) {
  RadioEnvironment env;
  int base = -100;
  if (band == "2G" || band == "2.4GHz")
    base = -95;
  else if (band == "6G")
    base = -102;
  env.noise = base - static_cast<int>(random.Intn(4));
  env.busy = 6000 + static_cast<int>(random.Intn(18000));
  env.active = 60000;
  env.temperature =
      (temperatureBase > 0 ? temperatureBase : 45.0) + static_cast<double>(random.Intn(80)) / 10;
  return env;
}

void WriteUnit(json::TextWriter& w, const config::SimulationConfig& sim, telemetry::Random& random,
               int64_t uptime) {
  w.BeginObject();
  w.Key("cpu_load").BeginArray().Double(sim.CPUUsageBase > 0 ? sim.CPUUsageBase : 7.0).EndArray();
  if (!sim.LoadAverage.empty()) {
    w.Key("load").BeginArray();
    for (double d : sim.LoadAverage) w.Double(d);
    w.EndArray();
  }
  if (sim.MemoryTotal > 0) {
    w.Key("memory").BeginObject();
    w.Key("buffered").Int(sim.MemoryTotal / 20);
    w.Key("cached").Int(sim.MemoryTotal / 10);
    w.Key("free").Int(sim.MemoryFree);
    w.Key("total").Int(sim.MemoryTotal);
    w.EndObject();
  }
  const double temp =
      (sim.TemperatureBase > 0 ? sim.TemperatureBase : 45.0) + static_cast<double>(random.Intn(50)) / 10;
  w.Key("temperature").BeginArray().Double(temp).EndArray();
  w.Key("uptime").Int(uptime);
  w.EndObject();
}

namespace {

void WriteRadio(json::TextWriter& w, const config::RadioConfig& radio, const RadioEnvironment& env) {
  const int p = env.active > 0 ? env.busy * 100 / env.active : 0;
  w.BeginObject();
  w.Key("active_ms").Int(env.active);
  w.Key("band").BeginArray().String(radio.Band).EndArray();
  w.Key("busy_ms").Int(env.busy);
  w.Key("channel").Int(radio.Channel);
  w.Key("channel_busy_time").BeginObject().Key("rx").Int(p * 6 / 10).Key("total").Int(p);
  w.Key("tx").Int(p * 4 / 10).EndObject();
  w.Key("channel_width").Int(radio.ChannelWidth);
  w.Key("channels").BeginArray().Int(radio.Channel).EndArray();
  w.Key("frequency").BeginArray().Int(ChannelFrequency(radio.Band, radio.Channel)).EndArray();
  w.Key("phy").String(radio.Phy + ":" + radio.Band);
  w.Key("survey").BeginArray().BeginObject().Key("busy").Int(env.busy).Key("noise").Int(env.noise);
  w.Key("time").Int(env.active).EndObject().EndArray();
  w.Key("temperature").Double(env.temperature);
  w.Key("tx_power").Int(radio.TxPower);
  w.EndObject();
}

}  // namespace

// ---- the telemetry document ------------------------------------------------------

json::Value BuildTelemetryDocument(const config::Config& config, telemetry::Random& random,
                                   const StationMAC& station, int clientCount, const WiredSections& wired,
                                   int64_t uptime) {
  // The radios' figures are drawn first, as they always were, though the
  // radios come last in the document.
  std::vector<RadioEnvironment> envs;
  envs.reserve(config.Radios.size());
  for (const auto& radio : config.Radios) {
    envs.push_back(radioEnvironment(random, radio.Band, config.Simulation.TemperatureBase));
  }

  std::string text;
  text.reserve(4096 + 800 * static_cast<size_t>(std::max(clientCount, 0)));
  json::TextWriter w(text);
  w.BeginObject();
  w.Key("clients").Raw(wired.clients);

  w.Key("interfaces").BeginArray();
  w.BeginObject().Key("ipv4").BeginObject().Key("addresses").BeginArray();
  w.String(config::GenerateWAPIP(config.AP.MACAddress) + "/24").EndArray().EndObject();
  w.Key("name").String("up0v0").EndObject();
  const int n = static_cast<int>(config.Interfaces.size());
  int offset = 0;
  for (int j = 0; j < n; ++j) {
    const auto& iface = config.Interfaces[static_cast<size_t>(j)];
    const int q = clientCount / n;
    const int r = clientCount % n;
    const int c = (j == 0 && r > 0) ? q + 1 : q;
    std::string_view phy, band;
    for (const auto& radio : config.Radios) {
      if (radio.Phy == iface.Radio) {
        phy = radio.Phy;
        band = radio.Band;
        break;
      }
    }
    const std::string bssid = generateBSSID(config.AP.MACAddress, j);
    w.BeginObject().Key("name").String(iface.Name).Key("ssids").BeginArray().BeginObject();
    w.Key("associations");
    WriteMockAssociations(w, random, station, c, offset, bssid, band);
    w.Key("band").String(band);
    w.Key("bssid").String(bssid);
    w.Key("iface").String(iface.Name);
    w.Key("mode").String(iface.Mode);
    w.Key("phy").String(phy);
    w.Key("ssid").String(iface.SSID);
    w.EndObject().EndArray().EndObject();
    offset += c;
  }
  w.EndArray();

  w.Key("link-state").Raw(wired.ports.linkState);
  w.Key("mac_table").Raw(wired.clients);
  w.Key("ports").Raw(wired.ports.ports);
  w.Key("radios").BeginArray();
  for (size_t k = 0; k < config.Radios.size(); ++k) WriteRadio(w, config.Radios[k], envs[k]);
  w.EndArray();
  w.Key("unit");
  WriteUnit(w, config.Simulation, random, uptime);
  w.EndObject();
  return telemetry::MakeItem("/usr/share/ucentral/telemetry.uc", "sh", 0,
                             json::Value(std::string_view(text)));
}

}  // namespace strandel::simulated_ap
