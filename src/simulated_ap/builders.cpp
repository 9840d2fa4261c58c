#include "simulated_ap/builders.h"

#include <cstdio>

#include "base/encoding.h"
#include "telemetry/ingest.h"

namespace strandel::simulated_ap {

namespace {

std::string hex2(unsigned v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFFu);
  return buf;
}

int parseHexByte(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

json::Value str(const std::string& s) { return json::Value(std::string_view(s)); }

}  // namespace

// ---- values derived from the configuration ----------------------------------

std::string GenerateWAPIP(std::string_view mac) {
  return "10.0.21." + std::to_string(base::Sha256(mac)[0]);
}

int channelFrequency(std::string_view band, int channel) {
  if (band == "2G") return 2407 + 5 * channel;
  if (band == "5G") {
    const bool listed = (channel >= 36 && channel <= 64) || (channel >= 100 && channel <= 144) ||
                        (channel >= 149 && channel <= 165);
    return listed ? 5000 + 5 * channel : 0;
  }
  if (band == "6G") return 5950 + 5 * channel;
  return 0;
}

int frequencyToChannel(int f) {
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
  int v = parseHexByte(mac.substr(15, 2));
  if (v < 0) v = 0;
  const int last = ((offset + v) % 256 + 256) % 256;
  return std::string(mac.substr(0, mac.size() - 2)) + hex2(static_cast<unsigned>(last));
}

std::string generateRandomMAC(telemetry::Random& random) {
  std::string out;
  out.reserve(17);
  for (int i = 0; i < 6; ++i) {
    unsigned b = random.Byte();
    if (i == 0) b = (b & ~1u) | 2u;  // locally administered unicast
    if (i > 0) out += ':';
    out += hex2(b);
  }
  return out;
}

// ---- parts of the telemetry document -------------------------------------------

std::pair<json::Object, json::Object> generateRateObjects(telemetry::Random& random, std::string_view band) {
  static constexpr int kHT20[] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
  json::Object r;
  auto he = [&](int64_t perStream) {
    const int64_t m = random.Intn(12);
    const int64_t n = 1 + random.Intn(2);
    r.emplace("bitrate", (m + 1) * perStream * n);
    r.emplace("chwidth", 80);
    r.emplace("he", true);
    r.emplace("he_dcm", 0);
    r.emplace("he_gi", 0);
    r.emplace("mcs", m);
    r.emplace("nss", n);
  };
  if (band == "2G" || band == "2.4GHz") {
    const int64_t m = random.Intn(8);
    r.emplace("bitrate", kHT20[m]);
    r.emplace("chwidth", 20);
    r.emplace("ht", true);
    r.emplace("mcs", m);
  } else if (band == "5G" || band == "5GHz") {
    if (random.Float32() < 0.3f) {
      he(50000);
    } else {
      const int64_t m = random.Intn(10);
      const int64_t n = 1 + random.Intn(2);
      int64_t bitrate = (m + 1) * 43300 * n;
      const bool sgi = random.Float32() < 0.5f;
      if (sgi) bitrate = static_cast<int64_t>(static_cast<double>(bitrate) * 1.11);
      r.emplace("bitrate", bitrate);
      r.emplace("chwidth", 80);
      r.emplace("mcs", m);
      r.emplace("nss", n);
      if (sgi) r.emplace("sgi", true);
      r.emplace("vht", true);
    }
  } else if (band == "6G" || band == "6GHz") {
    he(60000);
  } else {
    r.emplace("bitrate", 10000 + random.Intn(100000));
  }
  json::Object tx = r;
  return {std::move(r), std::move(tx)};
}

json::Array generateMockAssociations(telemetry::Random& random, const StationMAC& station, int count, int offset,
                                     const std::string& bssid, std::string_view band) {
  json::Array out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int k = offset + i;
    json::Object a;
    a.reserve(19);
    a.emplace("station", str(station(k)));
    a.emplace("bssid", str(bssid));
    a.emplace("ipaddr_v4", str(generateClientIP(k)));
    const int64_t rssi = -70 + random.Intn(41);
    const int64_t rxBytes = 1000000 + random.Intn(49000000);
    const int64_t txBytes = 500000 + random.Intn(9500000);
    const int64_t rxPackets = rxBytes / 1000;
    const int64_t txPackets = txBytes / 1000;
    const int64_t failed = random.Intn(txPackets / 10);
    a.emplace("rssi", rssi);
    a.emplace("rx_bytes", rxBytes);
    a.emplace("tx_bytes", txBytes);
    a.emplace("rx_packets", rxPackets);
    a.emplace("tx_packets", txPackets);
    a.emplace("tx_failed", failed);
    a.emplace("tx_retries", failed);
    auto rates = generateRateObjects(random, band);
    a.emplace("rx_rate", std::move(rates.first));
    a.emplace("tx_rate", std::move(rates.second));
    a.emplace("connected", 60 + random.Intn(3600));
    a.emplace("inactive", random.Intn(30));
    a.emplace("rx_duration", random.Intn(50000000));
    a.emplace("tx_duration", random.Intn(100000000));
    a.emplace("ack_signal", rssi + random.Intn(10));
    a.emplace("ack_signal_avg", rssi + random.Intn(5));
    a.emplace("dynamic_vlan", nullptr);
    out.emplace_back(std::move(a));
  }
  return out;
}

RadioEnvironment radioEnvironment(telemetry::Random& random, std::string_view band, double temperatureBase) {
  RadioEnvironment env;
  int base = -100;
  if (band == "2G" || band == "2.4GHz") base = -95;
  else if (band == "6G") base = -102;
  env.noise = base - static_cast<int>(random.Intn(4));
  env.busy = 6000 + static_cast<int>(random.Intn(18000));
  env.active = 60000;
  env.temperature = (temperatureBase > 0 ? temperatureBase : 45.0) + static_cast<double>(random.Intn(80)) / 10;
  return env;
}

json::Object generateUnit(const config::SimulationConfig& sim, telemetry::Random& random, int64_t uptime) {
  json::Object u;
  u.emplace("cpu_load", json::Array{sim.CPUUsageBase > 0 ? sim.CPUUsageBase : 7.0});
  if (!sim.LoadAverage.empty()) {
    json::Array load;
    for (double d : sim.LoadAverage) load.emplace_back(d);
    u.emplace("load", std::move(load));
  }
  if (sim.MemoryTotal > 0) {
    json::Object mem;
    mem.emplace("buffered", sim.MemoryTotal / 20);
    mem.emplace("cached", sim.MemoryTotal / 10);
    mem.emplace("free", sim.MemoryFree);
    mem.emplace("total", sim.MemoryTotal);
    u.emplace("memory", std::move(mem));
  }
  const double temp = (sim.TemperatureBase > 0 ? sim.TemperatureBase : 45.0) +
                      static_cast<double>(random.Intn(50)) / 10;
  u.emplace("temperature", json::Array{temp});
  u.emplace("uptime", uptime);
  return u;
}

// ---- the telemetry document ------------------------------------------------------

json::Value BuildTelemetryDocument(const config::Config& config, telemetry::Random& random,
                                   const StationMAC& station, int clientCount, PortsSection ports,
                                   json::Array clients, int64_t uptime) {
  json::Array radios;
  for (const auto& radio : config.Radios) {
    const RadioEnvironment env = radioEnvironment(random, radio.Band, config.Simulation.TemperatureBase);
    const int p = env.active > 0 ? env.busy * 100 / env.active : 0;
    json::Object r;
    r.reserve(12);
    r.emplace("active_ms", env.active);
    r.emplace("band", json::Array{str(radio.Band)});
    r.emplace("busy_ms", env.busy);
    r.emplace("channel", radio.Channel);
    json::Object cbt;
    cbt.emplace("rx", p * 6 / 10);
    cbt.emplace("total", p);
    cbt.emplace("tx", p * 4 / 10);
    r.emplace("channel_busy_time", std::move(cbt));
    r.emplace("channel_width", radio.ChannelWidth);
    r.emplace("channels", json::Array{radio.Channel});
    r.emplace("frequency", json::Array{channelFrequency(radio.Band, radio.Channel)});
    r.emplace("phy", str(radio.Phy + ":" + radio.Band));
    json::Object survey;
    survey.emplace("busy", env.busy);
    survey.emplace("noise", env.noise);
    survey.emplace("time", env.active);
    r.emplace("survey", json::Array{std::move(survey)});
    r.emplace("temperature", env.temperature);
    r.emplace("tx_power", radio.TxPower);
    radios.emplace_back(std::move(r));
  }

  json::Array interfaces;
  {
    json::Object ipv4;
    ipv4.emplace("addresses", json::Array{str(GenerateWAPIP(config.AP.MACAddress) + "/24")});
    json::Object mgmt;
    mgmt.emplace("ipv4", std::move(ipv4));
    mgmt.emplace("name", "up0v0");
    interfaces.emplace_back(std::move(mgmt));
  }
  const int n = static_cast<int>(config.Interfaces.size());
  int offset = 0;
  for (int j = 0; j < n; ++j) {
    const auto& iface = config.Interfaces[static_cast<size_t>(j)];
    const int q = clientCount / n;
    const int r = clientCount % n;
    const int c = (j == 0 && r > 0) ? q + 1 : q;
    std::string phy, band;
    for (const auto& radio : config.Radios) {
      if (radio.Phy == iface.Radio) {
        phy = radio.Phy;
        band = radio.Band;
        break;
      }
    }
    const std::string bssid = generateBSSID(config.AP.MACAddress, j);
    json::Object ssid;
    ssid.reserve(7);
    ssid.emplace("associations", generateMockAssociations(random, station, c, offset, bssid, band));
    ssid.emplace("band", str(band));
    ssid.emplace("bssid", str(bssid));
    ssid.emplace("iface", str(iface.Name));
    ssid.emplace("mode", str(iface.Mode));
    ssid.emplace("phy", str(phy));
    ssid.emplace("ssid", str(iface.SSID));
    json::Object obj;
    obj.emplace("name", str(iface.Name));
    obj.emplace("ssids", json::Array{std::move(ssid)});
    interfaces.emplace_back(std::move(obj));
    offset += c;
  }

  json::Object out;
  out.reserve(7);
  out.emplace("clients", clients);
  out.emplace("interfaces", std::move(interfaces));
  // Without any port source there is no map; an empty one keeps the member's type.
  out.emplace("link-state", ports.linkState.is_null() ? json::Value(json::Object()) : std::move(ports.linkState));
  out.emplace("mac_table", std::move(clients));
  out.emplace("ports", std::move(ports.ports));
  out.emplace("radios", std::move(radios));
  out.emplace("unit", generateUnit(config.Simulation, random, uptime));
  return telemetry::MakeItem("/usr/share/ucentral/telemetry.uc", "sh", 0, std::move(out));
}

}  // namespace strandel::simulated_ap
