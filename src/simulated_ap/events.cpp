#include "simulated_ap/events.h"

#include <array>
#include <cstdio>

#include "base/device.h"
#include "config/device_kind.h"
#include "simulated_ap/builders.h"
#include "telemetry/ingest.h"

namespace strandel::simulated_ap {

using telemetry::MakeItem;

namespace {

// The free-form outputs are written with sorted keys (json::Sorted); none
// of these holds a record, so sorting every level is safe.

constexpr std::string_view kMockKernelLog =
    "[    0.000000] Linux version 5.15.74 (builder@buildhost) (mipsel-openwrt-linux-musl-gcc (OpenWrt GCC "
    "11.2.0 r20028) 11.2.0, GNU ld (GNU Binutils) 2.37) #0 SMP Mon Jan 16 10:00:00 2023\n"
    "[    0.000001] SoC Type: MediaTek MT7621 ver:1 eco:3\n"
    "[    0.000002] bootconsole [early0] enabled\n"
    "[    0.000003] CPU0 revision is: 0001992f (MIPS 1004Kc)\n"
    "[    0.000004] MIPS: machine is Vexlo dual-band access point\n"
    "[    0.000005] Primary instruction cache 32kB, VIPT, 4-way, linesize 32 bytes.\n"
    "[    0.000006] Primary data cache 32kB, 4-way, PIPT, no aliases, linesize 32 bytes\n"
    "[    0.000007] Built 1 zonelists, mobility grouping on.  Total pages: 64960\n"
    "[    0.000008] Kernel command line: console=ttyS0,115200 rootfstype=squashfs,jffs2\n"
    "[    0.000009] Memory: 245612K/262144K available (7021K kernel code, 629K rwdata, 1524K rodata, 1232K "
    "init, 239K bss, 16532K reserved, 0K cma-reserved)\n"
    "[    0.000010] SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=4, Nodes=1\n"
    "[    0.000011] sched_clock: 64 bits at 880MHz, resolution 1ns, wraps every 4398046511103ns\n"
    "[    0.008421] Calibrating delay loop... 586.13 BogoMIPS (lpj=2930688)\n"
    "[    0.068322] pid_max: default: 32768 minimum: 301\n"
    "[    0.075911] Mount-cache hash table entries: 1024 (order: 0, 4096 bytes, linear)\n"
    "[    0.084501] smp: Bringing up secondary CPUs ...\n"
    "[    0.092210] Primary instruction cache 32kB, VIPT, 4-way, linesize 32 bytes.\n"
    "[    0.095400] CPU1 revision is: 0001992f (MIPS 1004Kc)\n"
    "[    0.151932] CPU2 revision is: 0001992f (MIPS 1004Kc)\n"
    "[    0.211840] CPU3 revision is: 0001992f (MIPS 1004Kc)\n"
    "[    0.268117] smp: Brought up 1 node, 4 CPUs\n"
    "[    0.281532] clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: "
    "7645041785100000 ns\n"
    "[    0.296012] NET: Registered PF_NETLINK/PF_ROUTE protocol family\n"
    "[    0.352871] PCI host bridge to bus 0000:00\n"
    "[    0.360114] pci 0000:01:00.0: [168c:003c] type 00 class 0x028000\n"
    "[    0.371920] pci 0000:02:00.0: [168c:0046] type 00 class 0x028000\n"
    "[    0.391275] clocksource: Switched to clocksource GIC\n"
    "[    0.412870] NET: Registered PF_INET protocol family\n"
    "[    0.455306] workingset: timestamp_bits=30 max_order=16 bucket_order=0\n"
    "[    0.498822] squashfs: version 4.0 (2009/01/31)\n"
    "[    0.512004] Serial: 8250/16550 driver, 3 ports, IRQ sharing disabled\n"
    "[    0.533719] spi-mt7621 1e000b00.spi: sys_freq: 220000000\n"
    "[    0.561022] mtk_soc_eth 1e100000.ethernet eth0: mediatek frame engine at 0xbe100000, irq 21\n"
    "[    0.574188] mtk_soc_eth 1e100000.ethernet eth1: mediatek frame engine at 0xbe100000, irq 21\n"
    "[    0.612401] NET: Registered PF_INET6 protocol family\n"
    "[    0.640219] VFS: Mounted root (squashfs filesystem) readonly on device 31:3.\n"
    "[    0.658804] Freeing unused kernel image (initmem) memory: 1232K\n"
    "[    0.660012] Run /sbin/init as init process\n"
    "[    1.204577] init: Console is alive\n"
    "[    1.398201] kmodloader: loading kernel modules from /etc/modules-boot.d/*\n"
    "[    1.512366] kmodloader: done loading kernel modules from /etc/modules-boot.d/*\n"
    "[    2.310845] mount_root: switching to jffs2 overlay\n"
    "[    2.402911] overlayfs: upper fs does not support tmpfile.\n"
    "[    2.566102] urandom-seed: Seeding with /etc/urandom.seed\n"
    "[    2.910245] procd: - early -\n"
    "[    3.402112] procd: - ubus -\n"
    "[    3.512907] procd: - init -\n"
    "[    4.012366] kmodloader: loading kernel modules from /etc/modules.d/*\n"
    "[    4.201877] cfg80211: Loading compiled-in X.509 certificates for regulatory database\n"
    "[    4.215690] cfg80211: Loaded X.509 cert 'wireless-regdb: 00b28ddf47aef9cea7'\n"
    "[    4.230114] platform regulatory.0: loading /lib/firmware/regulatory.db\n"
    "[    4.230121] cfg80211: loaded regulatory.db, regulatory domain US\n"
    "[    4.401562] ath10k_pci 0000:01:00.0: pci irq msi oper_irq_mode 2 irq_mode 0 reset_mode 0\n"
    "[    4.688235] ath10k_pci 0000:01:00.0: qca988x hw2.0 target 0x4100016c chip_id 0x043222ff sub "
    "0000:0000\n"
    "[    4.688301] ath10k_pci 0000:01:00.0: firmware ver 10.2.4-1.0-00047 api 5 features "
    "no-p2p,raw-mode,mfp,allows-mesh-bcast crc32 35bd9258\n"
    "[    4.752004] ath10k_pci 0000:01:00.0: board_file api 1 bmi_id N/A crc32 bebc7c08\n"
    "[    5.132880] ath10k_pci 0000:02:00.0: pci irq msi oper_irq_mode 2 irq_mode 0 reset_mode 0\n"
    "[    5.421167] ath10k_pci 0000:02:00.0: qca9984/qca9994 hw1.0 target 0x01000000 chip_id 0x00000000 sub "
    "168c:cafe\n"
    "[    5.421240] ath10k_pci 0000:02:00.0: firmware ver 10.4-3.9.0.2-00131 api 5 features "
    "no-p2p,mfp,peer-flow-ctrl,btcoex-param,allows-mesh-bcast,no-ps,peer-fixed-rate crc32 23bd9e43\n"
    "[    5.698412] ath10k_pci 0000:02:00.0: board_file api 2 bmi_id 0:1 crc32 85498734\n"
    "[    6.011925] ath: EEPROM regdomain: 0x0\n"
    "[    6.011930] ath: Country alpha2 being used: US\n"
    "[    6.011934] ath: Regpair used: 0x3a\n"
    "[    6.104873] ath10k_pci 0000:01:00.0: registered as phy0\n"
    "[    6.171220] ath10k_pci 0000:02:00.0: registered as phy1\n"
    "[    6.602158] br-lan: port 1(eth0) entered blocking state\n"
    "[    6.602197] br-lan: port 1(eth0) entered forwarding state\n"
    "[    6.845511] br-lan: port 2(eth1) entered blocking state\n"
    "[    6.845540] br-lan: port 2(eth1) entered forwarding state\n"
    "[    7.230416] NET: Registered PF_PACKET protocol family\n"
    "[    7.512093] Netfilter messages via NETLINK v0.30.\n"
    "[    7.604551] IPVS: Registered protocols (TCP, UDP)\n"
    "[    7.604580] IPVS: Connection hash table configured (size=4096, memory=32Kbytes)\n"
    "[    7.811237] IPVS: ipvs loaded.\n"
    "[    8.102884] ath10k_pci 0000:01:00.0: MSI enabled\n"
    "[    8.103012] ath10k_pci 0000:02:00.0: MSI enabled\n"
    "[    8.402219] wlan0: associated with station 02:1a:2b:3c:4d:5e\n"
    "[    8.667890] wlan1: associated with station 02:6f:7a:8b:9c:0d\n";

}  // namespace

std::string_view MockKernelLog() { return kMockKernelLog; }

// ---- simulated events -------------------------------------------------------

json::Value GenerateClientDisconnect(int64_t now, std::string_view iface, std::string_view mac) {
  json::Object o;
  o.emplace("interface", json::Text(iface));
  o.emplace("mac", json::Text(mac));
  o.emplace("event", "deauthenticated");
  o.emplace("reason_code", 3);
  o.emplace("reason_description", "Deauthenticated because sending STA is leaving");
  o.emplace("reason_category", "client_leaving");
  o.emplace("reason_inferred", false);
  o.emplace("timestamp", static_cast<double>(now));
  return MakeItem("client_disconnect", "disconnect_monitor", 0, json::Sorted(std::move(o)));
}

json::Value GenerateHostapdEvent(int64_t now, std::string_view event, std::string_view addr,
                                 std::string_view bssid) {
  json::Object data;
  data.emplace("addr", json::Text(addr));
  data.emplace("bssid", json::Text(bssid));
  json::Object o;
  o.emplace("hostapd_object", "hostapd.wlan0");
  o.emplace("event", json::Text(event));
  o.emplace("data", std::move(data));
  o.emplace("timestamp", static_cast<double>(now));
  return MakeItem("hostapd_event", "hostapd_event_subscriber", 0, json::Sorted(std::move(o)));
}

json::Value GenerateClientExperiencePing(int64_t now, std::string_view target, int vlanID,
                                         std::string_view tunnelPeer) {
  json::Object d;
  d.emplace("error_message", nullptr);
  d.emplace("success", true);
  d.emplace("test_type", "client_perspective_tunnel_ping");
  d.emplace("target", json::Text(target));
  d.emplace("vlan_id", vlanID);
  d.emplace("tunnel_peer", json::Text(tunnelPeer));
  d.emplace("dhcp_ip", "192.168.100.50");
  d.emplace("packet_loss", 0.0);
  d.emplace("avg_rtt", 3.5);
  d.emplace("min_rtt", 2.1);
  d.emplace("max_rtt", 5.9);
  d.emplace("jitter", 0.8);
  d.emplace("packets_sent", 5);
  d.emplace("packets_received", 5);
  d.emplace("timestamp", static_cast<double>(now));
  json::Object o;
  o.emplace("data", std::move(d));
  return MakeItem("client_experience_ping_result", "client_experience_monitor", 0,
                  json::Sorted(std::move(o)));
}

json::Value GenerateUnderlayGatewayPing(int64_t now, std::string_view target) {
  json::Object d;
  d.emplace("target", json::Text(target));
  d.emplace("packets_sent", 5);
  d.emplace("packets_received", 5);
  d.emplace("packet_loss", 0.0);
  d.emplace("reachability", 100.0);
  d.emplace("avg_rtt", 1.4);
  d.emplace("min_rtt", 1.0);
  d.emplace("max_rtt", 2.0);
  d.emplace("jitter", 0.3);
  d.emplace("timestamp", static_cast<double>(now));
  json::Object o;
  o.emplace("data", std::move(d));
  return MakeItem("client_experience_ping_result", "underlay_gateway_monitor", 0, json::Sorted(std::move(o)));
}

json::Value GenerateHostapdHealthCheck(int64_t now, std::string_view port, std::string_view iface,
                                       std::string_view status) {
  const double t = static_cast<double>(now);
  json::Object wpad;
  wpad.emplace("status", json::Text(status));
  wpad.emplace("checked_at", t);
  json::Object socket;
  socket.emplace("status", json::Text(status));
  socket.emplace("path", json::Text("/var/run/hostapd/" + std::string(iface)));
  socket.emplace("checked_at", t);
  json::Object ubus;
  ubus.emplace("status", json::Text(status));
  ubus.emplace("object", json::Text("hostapd." + std::string(iface)));
  ubus.emplace("checked_at", t);
  json::Object checks;
  checks.emplace("wpad_service", std::move(wpad));
  checks.emplace("control_socket", std::move(socket));
  checks.emplace("ubus_object", std::move(ubus));
  json::Object o;
  o.emplace("next_recovery_at", nullptr);
  o.emplace("failure_reason", nullptr);
  o.emplace("port", json::Text(port));
  o.emplace("interface", json::Text(iface));
  o.emplace("mode", "radius");
  o.emplace("health_status", json::Text(status));
  o.emplace("checks", std::move(checks));
  o.emplace("recovery_attempted", false);
  o.emplace("recovery_result", "");
  o.emplace("recovery_count", 0);
  o.emplace("consecutive_failures", 0);
  o.emplace("timestamp", t);
  return MakeItem("hostapd_health_check", "downstream_port_manager", status == "healthy" ? 0 : 1,
                  json::Sorted(std::move(o)));
}

json::Value GenerateHostapdHealthHeartbeat(int64_t now, int total, int healthy, int degraded, int failed) {
  json::Object o;
  o.emplace("total_interfaces", total);
  o.emplace("healthy", healthy);
  o.emplace("degraded", degraded);
  o.emplace("failed", failed);
  o.emplace("global_restart_count_last_hour", 0);
  o.emplace("timestamp", static_cast<double>(now));
  return MakeItem("hostapd_health_heartbeat", "downstream_port_manager", 0, json::Sorted(std::move(o)));
}

json::Value GenerateServiceWatchdog(int64_t now, std::string_view service, bool success, int restartCount) {
  json::Object o;
  o.emplace("service", json::Text(service));
  o.emplace("action", "restart");
  o.emplace("success", success);
  o.emplace("restart_count", restartCount);
  o.emplace("reason", "procd respawn limit reached");
  o.emplace("timestamp", static_cast<double>(now));
  return MakeItem("service_watchdog", "service_watchdog", success ? 0 : 1, json::Sorted(std::move(o)));
}

std::vector<NeighborBSS> simulatedNeighbors(const config::Config& config, int batchModulus) {
  std::vector<int> freqs;
  for (const auto& radio : config.Radios) {
    const int f = ChannelFrequency(radio.Band, radio.Channel);
    if (f > 0) freqs.push_back(f);
  }
  if (freqs.empty()) freqs = {2412, 5180};
  std::vector<NeighborBSS> out;
  out.reserve(4);
  for (int j = 0; j < 4; ++j) {
    char bssid[32];
    std::snprintf(bssid, sizeof bssid, "02:ff:%02x:%02x:%02x:%02x", static_cast<unsigned>(batchModulus),
                  static_cast<unsigned>(j), static_cast<unsigned>((j * 37) % 256),
                  static_cast<unsigned>((j * 91) % 256));
    NeighborBSS n;
    n.bssid = bssid;
    n.freq = freqs[static_cast<size_t>(j) % freqs.size()];
    n.signal = -55 - 5 * j;
    n.seen = 100 + 10 * j;
    n.ssid = "Neighbor-" + std::to_string(j);
    out.push_back(std::move(n));
  }
  return out;
}

json::Value GenerateRrmScanDump(const config::Config& config, int batchModulus) {
  json::Object o;
  for (const auto& n : simulatedNeighbors(config, batchModulus)) {
    json::Object e;
    e.emplace("freq", n.freq);
    e.emplace("seen", n.seen);
    e.emplace("signal", n.signal);
    e.emplace("ssid", json::Text(n.ssid));
    o.emplace(n.bssid, std::move(e));
  }
  return MakeItem("rrm_scan_dump", "ubus", 0, json::Sorted(std::move(o)));
}

json::Value GenerateWifiscanRaw(const config::Config& config, int batchModulus) {
  json::Array list;
  for (const auto& n : simulatedNeighbors(config, batchModulus)) {
    json::Object e;
    e.emplace("bssid", json::Text(n.bssid));
    e.emplace("channel", FrequencyToChannel(n.freq));
    e.emplace("frequency", n.freq);
    e.emplace("signal", n.signal);
    e.emplace("ssid", json::Text(n.ssid));
    list.emplace_back(std::move(e));
  }
  return MakeItem("wifiscan_raw", "ucode", 0, json::Text(json::Write(list)));
}

json::Value GeneratePstoreSync(const config::Config& config, std::string_view kind, int64_t uptime) {
  const std::string content =
      "[simulated " + std::string(kind) + " pstore for " + config.AP.SerialNumber + "]\n";
  json::Object o;
  o.emplace("kind", json::Text(kind));
  o.emplace("filename", json::Text("/tmp/" + std::string(kind)));
  o.emplace("size_bytes", static_cast<int64_t>(content.size()));
  o.emplace("sha256", json::Text(fakeSha256(content)));
  o.emplace("captured_uptime_seconds", uptime);
  o.emplace("content", json::Text(content));
  const std::string name = std::string(kind) + "_sync";
  return MakeItem(name, name, 0, json::Sorted(std::move(o)));
}

json::Value GenerateClientVersionSync(const config::Config& config) {
  json::Object o;
  o.emplace("client_version", json::Text(config.CurrentStrandelVersion()));
  return MakeItem("client_version_sync", "client_version_sync", 0, std::move(o));
}

json::Value GenerateCapabilities(const config::Config& config) {
  json::Array radios;
  for (const auto& radio : config.Radios) {
    json::Object r;
    r.emplace("band", json::Text(radio.Band));
    r.emplace("frequency", json::Array{ChannelFrequency(radio.Band, radio.Channel)});
    r.emplace("max_hw_eirp", 23);
    r.emplace("max_rx_chains", 2);
    r.emplace("max_tx_chains", 2);
    r.emplace("phy", json::Text(radio.Phy));
    radios.emplace_back(std::move(r));
  }
  json::Object wifi;
  wifi.emplace("radios", std::move(radios));
  json::Object doc;
  doc.emplace("compatible", "edgecore,eap101");
  doc.emplace("label_macaddr", json::Text(config.AP.MACAddress));
  doc.emplace("model", json::Text(config.AP.Model));
  doc.emplace("platform", "ap");
  doc.emplace("wifi", std::move(wifi));
  // Writing a DOM cannot fail, so the empty-output / exit 1 form never occurs.
  return MakeItem("cat /etc/ucentral/capabilities.json", "python3", 0,
                  json::Text(json::Write(json::Sorted(std::move(doc)))));
}

json::Value GenerateLogread(const config::Config& config) {
  struct Line {
    const char* source;
    const char* message;
  };
  static constexpr std::array<Line, 19> kLines = {{
      {"kernel", "[    0.000000] Linux version 5.15.74 (builder@buildhost) #0 SMP"},
      {"kernel", "[    6.602158] br-lan: port 1(eth0) entered blocking state"},
      {"netifd", "Interface 'loopback' is now up"},
      {"netifd", "Interface 'lan' is now up"},
      {"ubus", "connection established"},
      {"hostapd", "phy0-ap0: interface state UNINITIALIZED->ENABLED"},
      {"hostapd", "phy1-ap0: interface state UNINITIALIZED->ENABLED"},
      {"ucentral", "starting ucentral service"},
      {"quorlane_strandel", "starting WebSocket client"},
      {"quorlane_strandel", "entering certificate management phase"},
      {"quorlane_strandel", "system clock synchronized"},
      {"quorlane_strandel", "client certificate validated"},
      {"quorlane_strandel", "connecting to Vexlo controller"},
      {"quorlane_strandel", "WebSocket connected"},
      {"quorlane_strandel", "subscribed to InfraCommandChannel"},
      {"netifd", "radio0 (phy0): restarting"},
      {"netifd", "radio1 (phy1): restarting"},
      {"kernel", "[    9.104212] IPv6: ADDRCONF(NETDEV_UP): wlan0: link is not ready"},
      {"hostapd", "phy0-ap0: STA 02:1a:2b:3c:4d:5e IEEE 802.11: associated"},
  }};
  std::string out;
  char stamp[32];
  for (size_t i = 0; i < kLines.size(); ++i) {
    std::snprintf(stamp, sizeof stamp, "Jan  1 00:00:%02u ", static_cast<unsigned>(i + 1));
    out += stamp;
    out += kLines[i].source;
    out += ": ";
    out += kLines[i].message;
    out += '\n';
  }
  out += "Jan  1 00:00:20 quorlane_strandel: AP " + config.AP.SerialNumber + " online";
  return MakeItem("logread", "sh", 0, json::Text(out));
}

// ---- fixed immediate items -----------------------------------------------------

json::Value SerialNumberItem(const config::Config& config) {
  return MakeItem("extract_serial_number", "python3", 0, json::Text(config.AP.SerialNumber));
}

json::Value FirmwareInfoItem(const config::Config& config) {
  return MakeItem("extract_openwrt_tip_info", "python3", 0, json::Text(config.AP.FirmwareVersion));
}

json::Value KernelLogItem() { return MakeItem("dmesg", "sh", 0, json::Text(kMockKernelLog)); }

std::optional<json::Value> CertificateItem(const config::Config& config) {
  auto pem = base::ReadWholeFile(config.Connection.CertFile);
  if (!pem) return std::nullopt;
  json::Object o;
  o.emplace("certificate", json::Text(*pem));
  o.emplace("csr", nullptr);
  o.emplace("serial", json::Text(config.AP.SerialNumber));
  return MakeItem("cert_sync", "cert_sync", 0, std::move(o));
}

// ---- builders for the monitoring loop ----------------------------------------

std::vector<json::Value> churnEventItems(const Generator& gen, int delta, std::string_view mac,
                                         std::string_view bssid) {
  std::vector<json::Value> items;
  if (delta > 0) {
    items.push_back(GenerateHostapdEvent(gen.NowSeconds(), "assoc", mac, bssid));
    items.push_back(GenerateHostapdEvent(gen.NowSeconds(), "sta-authorized", mac, bssid));
  } else if (delta < 0) {
    items.push_back(GenerateHostapdEvent(gen.NowSeconds(), "disassoc", mac, bssid));
    items.push_back(GenerateClientDisconnect(gen.NowSeconds(), "wlan0", mac));
  }
  return items;
}

std::vector<json::Value> rrmScanItems(const Generator& gen, const StateFlags& flags) {
  if (!flags.IEEE80211kEnabled) return {};
  return {GenerateRrmScanDump(gen.Config(), gen.Slot().batchModulus())};
}

std::vector<json::Value> wifiScanItems(const Generator& gen, const StateFlags& flags) {
  if (!flags.WifiScanEnabled) return {};
  return {GenerateWifiscanRaw(gen.Config(), gen.Slot().batchModulus())};
}

std::vector<json::Value> clientExperienceItems(const Generator& gen, const StateFlags& flags) {
  std::vector<json::Value> items;
  if (!flags.ClientExperiencePings || flags.ClientExperiencePingTargets.empty() || flags.TestVlanID <= 0) {
    return items;
  }
  for (const auto& target : flags.ClientExperiencePingTargets) {
    items.push_back(
        GenerateClientExperiencePing(gen.NowSeconds(), target, flags.TestVlanID, flags.TunnelPeer));
  }
  return items;
}

std::vector<json::Value> underlayGatewayItems(const Generator& gen, const StateFlags& flags) {
  if (!flags.UnderlayGatewayPings) return {};
  return {GenerateUnderlayGatewayPing(gen.NowSeconds(),
                                      flags.TunnelPeer.empty() ? "10.0.0.1" : flags.TunnelPeer)};
}

std::vector<json::Value> healthCheckItems(const Generator& gen, const StateFlags& flags) {
  if (!flags.HasRadiusDownstreamInterface) return {};
  return {GenerateHostapdHealthCheck(gen.NowSeconds(), "lan1", "wlan0", "healthy")};
}

std::vector<json::Value> healthHeartbeatItems(const Generator& gen, const StateFlags& flags) {
  if (!flags.HasRadiusDownstreamInterface) return {};
  return {GenerateHostapdHealthHeartbeat(gen.NowSeconds(), 1, 1, 0, 0)};
}

std::optional<json::Value> serviceWatchdogItem(const Generator& gen, const StateFlags& flags) {
  if (!flags.IEEE80211kEnabled) return std::nullopt;
  return GenerateServiceWatchdog(gen.NowSeconds(), "rrmd", true, 1);
}

namespace {

// What every device's immediate batch ends with: its logs, its certificate
// and the pstore records not yet reported in this process.
void AppendImmediateTail(std::vector<json::Value>& items, const config::Config& config, int64_t uptime) {
  items.push_back(GenerateLogread(config));
  items.push_back(KernelLogItem());
  if (auto cert = CertificateItem(config)) items.push_back(std::move(*cert));
  if (config.Simulation.PstoreSyncEnabled) {
    for (const char* kind : {"crashlog", "consolelog", "pmsg"}) {
      json::Value item = GeneratePstoreSync(config, kind, uptime);
      const auto& sha = item.as_object().at("output").as_object().at("sha256").as_string();
      const std::string key = std::string(kind) + "|" + std::string(sha.data(), sha.size());
      if (config.runtime && config.runtime->PstoreMarkIfNew(key)) items.push_back(std::move(item));
    }
  }
}

}  // namespace

std::vector<json::Value> AccessPointImmediateItems(Generator& gen, int64_t uptime) {
  const config::Config& config = gen.Config();
  std::vector<json::Value> items;
  items.push_back(GenerateClientVersionSync(config));
  items.push_back(FirmwareInfoItem(config));
  items.push_back(SerialNumberItem(config));
  items.push_back(GenerateCapabilities(config));
  items.push_back(gen.GenerateTelemetry(uptime));
  AppendImmediateTail(items, config, uptime);
  return items;
}

std::vector<json::Value> SwitchImmediateItems(const config::Config& config, int64_t uptime,
                                              std::vector<json::Value> switchDocuments) {
  std::vector<json::Value> items = std::move(switchDocuments);
  items.push_back(SerialNumberItem(config));
  AppendImmediateTail(items, config, uptime);
  return items;
}

}  // namespace strandel::simulated_ap
