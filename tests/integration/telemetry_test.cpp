// What the real agent reports to the local controller (devctl): the batch sent
// once after the subscription, the periodic telemetry document and the
// keepalive pings, for a simulated access point and for a switch. devctl
// prints every ingest item it receives with its output decoded; the fixed
// periods are shortened with STRANDEL_TEST_TIME_SCALE.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "harness.h"
#include "testutil/testutil.h"

extern char** environ;

namespace {

namespace json = strandel::json;
using strandel::testing::FakeTools;
using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#ifdef DEVCTL_BIN

using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::itest::ReadFile;
constexpr auto kLines = strandel::itest::SplitLines;

// One ingest item as the controller received it, output decoded.
struct Ingest {
  std::string command;
  std::string shell;
  int64_t exit = -1;
  std::string output;
};

std::string Text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return "<not a text>";
  return std::string(v->as_string());
}

// The items of every batch_ingest frame devctl received from the device, in
// arrival order, decoded as the controller would (base64, then zlib).
std::vector<std::vector<Ingest>> Batches(const std::string& devctlOut, const std::string& device) {
  std::vector<std::vector<Ingest>> batches;
  const std::string prefix = "frame " + device + " << ";
  for (const std::string& line : kLines(devctlOut)) {
    if (line.rfind(prefix, 0) != 0) continue;
    auto frame = json::Parse(line.substr(prefix.size()));
    if (!frame || !frame->is_object()) continue;
    const json::Value* data = json::Find(frame->as_object(), "data");
    if (data == nullptr || !data->is_string()) continue;
    auto payload = json::Parse(data->as_string());
    if (!payload || !payload->is_object()) continue;
    if (Text(json::Find(payload->as_object(), "action")) != "batch_ingest") continue;
    const json::Value* items = json::Find(payload->as_object(), "batch_data");
    if (items == nullptr || !items->is_array()) continue;
    auto& batch = batches.emplace_back();
    for (const auto& v : items->as_array()) {
      if (!v.is_object()) continue;
      const auto& o = v.as_object();
      Ingest item{Text(json::Find(o, "command")), Text(json::Find(o, "shell")), -1, "<undecodable>"};
      if (const json::Value* code = json::Find(o, "exit_code"); code != nullptr && code->is_int64()) {
        item.exit = code->as_int64();
      }
      if (auto raw = strandel::base::Base64Decode(Text(json::Find(o, "output")))) {
        if (auto text = strandel::base::ZlibDecompress(*raw)) item.output = *text;
      }
      EXPECT_EQ(o.size(), 4u) << line;  // exactly command, exit_code, output, shell
      batch.push_back(std::move(item));
    }
  }
  return batches;
}

std::vector<std::string> Commands(const std::vector<Ingest>& batch) {
  std::vector<std::string> out;
  for (const auto& i : batch) out.push_back(i.command);
  return out;
}

// The first batch that carries `command`, or nullptr.
const std::vector<Ingest>* BatchWith(const std::vector<std::vector<Ingest>>& batches,
                                     const std::string& command, size_t skip = 0) {
  for (const auto& b : batches) {
    for (const auto& i : b) {
      if (i.command == command && skip-- == 0) return &b;
      if (i.command == command) break;
    }
  }
  return nullptr;
}

// A decoded output that must be a JSON object.
json::Object Object(const std::string& output) {
  auto v = json::Parse(output);
  EXPECT_TRUE(v.ok() && v->is_object()) << output;
  return v.ok() && v->is_object() ? v->as_object() : json::Object();
}

const json::Value& At(const json::Object& o, const char* key) {
  static const json::Value kNull;
  const json::Value* v = json::Find(o, key);
  EXPECT_NE(v, nullptr) << "no member " << key << " in " << json::Write(json::Value(o));
  return v != nullptr ? *v : kNull;
}

// What the controller reads: compact JSON text of a value.
std::string W(const json::Value& v) { return json::Write(v); }

// The associations of every configured interface of a telemetry document,
// in interface order (the management interface up0v0 has none).
std::vector<json::Array> Associations(const json::Object& doc) {
  std::vector<json::Array> out;
  const json::Value& ifaces = At(doc, "interfaces");
  if (!ifaces.is_array()) return out;
  for (const auto& i : ifaces.as_array()) {
    const json::Value* ssids = json::Find(i.as_object(), "ssids");
    if (ssids == nullptr) continue;
    out.push_back(At(ssids->as_array().at(0).as_object(), "associations").as_array());
  }
  return out;
}

size_t TotalAssociations(const json::Object& doc) {
  size_t n = 0;
  for (const auto& a : Associations(doc)) n += a.size();
  return n;
}

// This device's send slot: the first 8 bytes of the SHA-256 of the MAC text,
// big-endian, modulo 60.
int SlotSecond(const std::string& mac) {
  const auto d = strandel::base::Sha256(mac);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return static_cast<int>(v % 60);
}

class TelemetryTest : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "ABC123";
  static constexpr const char* kMac = "aa:bb:cc:00:11:22";

  void SetUp() override {
    // Whatever the switch collectors would ask of the device's tools finds
    // fakes, never the machine's own.
    for (const char* tool : {"uci", "ubus", "lldpcli", "bridge", "ip", "iw", "iwinfo"})
      tools_.Add(tool, "exit 1");
  }

  void StartController() {
    devctl_ = std::make_unique<Proc>(std::vector<std::string>{DEVCTL_BIN, "--state-dir", dir_.Join("devctl"),
                                                              "--port", "0", "--ping-ms", "300"},
                                     dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    port_ = strandel::itest::DevctlPort(*devctl_);
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kSerial));
  }

  // `sections` adds top-level members to the configuration file; `scale`
  // is the test time scale of the agent's fixed periods.
  void StartAgent(const std::string& deviceType, int telemetrySecs, int keepaliveSecs,
                  const std::string& sections = "", const std::string& scale = "0.01") {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kSerial) + R"(","mac_address":")" + mac_ +
                   R"(","model":"TestAP","firmware_version":"OpenWrt 23.05.3 r23809-test","device_type":")" +
                   deviceType + R"("},"connection":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
                   R"(,"path":"/cable"},"monitoring":{"health_state_interval":)" +
                   std::to_string(telemetrySecs) + R"(,"websocket_keepalive_interval":)" +
                   std::to_string(keepaliveSecs) + "}" + (sections.empty() ? "" : "," + sections) + "}");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", dir_.Join("wss_config.json"), "-cert-dir",
                                 dir_.Join("certs"), "-serial", kSerial, "-mac", mac_, "-model", "TestAP",
                                 "-device-type", deviceType},
        dir_.Path(),
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=" + scale, "STRANDEL_DEVICE_ROOT=" + root_.Path()},
        false);
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
  }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
  std::string mac_ = kMac;
};

constexpr const char* kAccessPointSections =
    R"("simulation":{"max_clients":4,"pstore_sync_enabled":true,"cpu_usage_base":12.5,"temperature_base":50,)"
    R"("memory_total":1000000,"memory_free":400000,"load_average":[0.5,0.25,0.125]},)"
    R"("radios":[{"phy":"phy0","band":"2G","channel":6,"channel_width":20,"tx_power":20},)"
    R"({"phy":"phy1","band":"5G","channel":36,"channel_width":80,"tx_power":23}],)"
    R"("interfaces":[{"name":"wlan0","ssid":"Lab","mode":"ap","radio":"phy0"},)"
    R"({"name":"wlan1","ssid":"Lab","mode":"ap","radio":"phy1"}])";

// The immediate telemetry document of a simulated access point with
// kAccessPointSections: built before any churn, so its 3 clients (three
// quarters of 4) are spread 2 and 1 over the two interfaces.
void ExpectSimulatedAccessPointDocument(const json::Object& doc) {
  // Radios as configured, with the frequency of their channel.
  const auto& radios = At(doc, "radios").as_array();
  ASSERT_EQ(radios.size(), 2u);
  const auto& r0 = radios[0].as_object();
  EXPECT_EQ(W(At(r0, "phy")), R"("phy0:2G")");
  EXPECT_EQ(W(At(r0, "band")), R"(["2G"])");
  EXPECT_EQ(W(At(r0, "channels")), "[6]");
  EXPECT_EQ(W(At(r0, "frequency")), "[2437]");
  EXPECT_EQ(W(At(r0, "tx_power")), "20");
  EXPECT_EQ(W(At(radios[1].as_object(), "frequency")), "[5180]");

  // The management address and the BSSIDs come from the configured MAC.
  const auto& ifaces = At(doc, "interfaces").as_array();
  ASSERT_EQ(ifaces.size(), 3u);
  const std::string wap = "10.0.21." + std::to_string(strandel::base::Sha256("aa:bb:cc:00:11:22")[0]) + "/24";
  EXPECT_EQ(W(ifaces[0]), R"({"ipv4":{"addresses":[")" + wap + R"("]},"name":"up0v0"})");
  struct Want {
    const char* name;
    const char* phy;
    const char* band;
    const char* bssid;
    std::vector<std::string> ips;
  };
  const Want wants[] = {
      {"wlan0", "phy0", "2G", "aa:bb:cc:00:11:22", {"192.168.1.100", "192.168.1.101"}},
      {"wlan1", "phy1", "5G", "aa:bb:cc:00:11:23", {"192.168.1.102"}},
  };
  std::vector<std::string> stations;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(wants[i].name);
    const auto& iface = ifaces[i + 1].as_object();
    EXPECT_EQ(W(At(iface, "name")), "\"" + std::string(wants[i].name) + "\"");
    const auto& ssid = At(iface, "ssids").as_array().at(0).as_object();
    EXPECT_EQ(W(At(ssid, "phy")), "\"" + std::string(wants[i].phy) + "\"");
    EXPECT_EQ(W(At(ssid, "band")), "\"" + std::string(wants[i].band) + "\"");
    EXPECT_EQ(W(At(ssid, "bssid")), "\"" + std::string(wants[i].bssid) + "\"");
    EXPECT_EQ(W(At(ssid, "ssid")), R"("Lab")");
    EXPECT_EQ(W(At(ssid, "mode")), R"("ap")");
    const auto& assocs = At(ssid, "associations").as_array();
    ASSERT_EQ(assocs.size(), wants[i].ips.size());
    for (size_t k = 0; k < assocs.size(); ++k) {
      const auto& a = assocs[k].as_object();
      EXPECT_EQ(W(At(a, "ipaddr_v4")), "\"" + wants[i].ips[k] + "\"");
      EXPECT_EQ(W(At(a, "bssid")), "\"" + std::string(wants[i].bssid) + "\"");
      stations.push_back(W(At(a, "station")));
    }
  }
  std::sort(stations.begin(), stations.end());
  EXPECT_EQ(std::unique(stations.begin(), stations.end()), stations.end()) << "one MAC for two clients";

  // Unit figures from the simulation settings; the uptime is the session's.
  const auto& unit = At(doc, "unit").as_object();
  EXPECT_EQ(W(At(unit, "cpu_load")), "[12.5]");
  EXPECT_EQ(W(At(unit, "load")), "[0.5,0.25,0.125]");
  EXPECT_EQ(W(At(unit, "memory")), R"({"buffered":50000,"cached":100000,"free":400000,"total":1000000})");
  const auto& temp = At(unit, "temperature").as_array();
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_GE(temp[0].to_number<double>(), 50.0);
  EXPECT_LT(temp[0].to_number<double>(), 55.0);
  EXPECT_TRUE(At(unit, "uptime").is_int64());
  EXPECT_LT(At(unit, "uptime").to_number<double>(), 30.0);

  // No board: the simulated ports of a model without "kvt"/"switch" and the
  // three fixed wired clients, never the test machine's own.
  const auto& ports = At(doc, "ports").as_array();
  ASSERT_EQ(ports.size(), 9u);
  EXPECT_EQ(W(At(ports[0].as_object(), "name")), R"("eth0")");
  const auto& linkState = At(doc, "link-state").as_object();
  EXPECT_EQ(At(linkState, "upstream").as_object().size(), 1u);
  EXPECT_EQ(At(linkState, "downstream").as_object().size(), 8u);
  EXPECT_EQ(
      W(At(doc, "clients")),
      R"([{"mac":"28:87:ba:1c:73:1b","port":"lan1","vlan":1,"ip":"172.16.5.1","auth_state":"authorized",)"
      R"("auth_status":true},{"mac":"48:22:54:4d:f0:1a","port":"lan1","vlan":1,"ip":"172.16.5.20",)"
      R"("auth_state":"authenticated","auth_status":true},{"mac":"98:b7:85:20:d3:a6","port":"lan2",)"
      R"("vlan":10,"ip":"172.16.5.30","auth_state":"authorized","auth_status":true}])");
  EXPECT_EQ(W(At(doc, "mac_table")), W(At(doc, "clients")));
}

TEST_F(TelemetryTest, AccessPointImmediateBatchInOrderAndPstoreOncePerProcess) {
  StartController();
  // Telemetry and keepalive far beyond the test, so the first batches are
  // the immediate ones.
  StartAgent("access_point", 3600, 3600, kAccessPointSections);
  const std::string sentLine =
      "Sent 11 immediate ingests after subscription [client_version_sync, "
      "extract_openwrt_tip_info, extract_serial_number, cat /etc/ucentral/capabilities.json, "
      "/usr/share/ucentral/telemetry.uc, logread, dmesg, cert_sync, crashlog_sync, "
      "consolelog_sync, pmsg_sync]";
  ASSERT_TRUE(agent_->WaitFor(sentLine)) << agent_->Out();
  // devctl's own readable line for an item, as a person watching it sees it.
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 pmsg_sync [pmsg_sync] exit=0: {")) << devctl_->Out();

  auto batches = Batches(devctl_->Out(), kSerial);
  ASSERT_EQ(batches.size(), 1u) << devctl_->Out();
  const auto& batch = batches[0];
  EXPECT_EQ(Commands(batch),
            (std::vector<std::string>{"client_version_sync", "extract_openwrt_tip_info",
                                      "extract_serial_number", "cat /etc/ucentral/capabilities.json",
                                      "/usr/share/ucentral/telemetry.uc", "logread", "dmesg", "cert_sync",
                                      "crashlog_sync", "consolelog_sync", "pmsg_sync"}));
  ASSERT_EQ(batch.size(), 11u);
  for (const auto& item : batch) EXPECT_EQ(item.exit, 0) << item.command;

  // Texts arrive as their own bytes, not as quoted JSON.
  EXPECT_EQ(batch[1].shell, "python3");
  EXPECT_EQ(batch[1].output, "OpenWrt 23.05.3 r23809-test");
  EXPECT_EQ(batch[2].shell, "python3");
  EXPECT_EQ(batch[2].output, kSerial);

  ExpectSimulatedAccessPointDocument(Object(batch[4].output));

  // The kernel log is multi-line text: its first and last lines as sent.
  const std::string& dmesg = batch[6].output;
  EXPECT_EQ(batch[6].shell, "sh");
  EXPECT_EQ(dmesg.rfind("[    0.000000] ", 0), 0u) << dmesg;
  EXPECT_NE(dmesg.find("[    8.667890] "), std::string::npos) << dmesg;
  EXPECT_EQ(Count(dmesg, "\n"), 78u);
  EXPECT_EQ(dmesg.back(), '\n');

  const std::string cert = ReadFile(dir_.Join("certs/cert.pem"));
  ASSERT_FALSE(cert.empty());
  std::string escaped;
  for (char c : cert) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(batch[7].shell, "cert_sync");
  EXPECT_EQ(batch[7].output, R"({"certificate":")" + escaped + R"(","csr":null,"serial":"ABC123"})");

  EXPECT_NE(batch[8].output.find(R"("kind":"crashlog")"), std::string::npos) << batch[8].output;

  // A new session of the same process reports everything again except the
  // pstore contents it already sent.
  const std::vector<std::string> firstCommands = Commands(batch);
  devctl_->Send("drop ABC123");
  const std::string again =
      "Sent 8 immediate ingests after subscription [client_version_sync, "
      "extract_openwrt_tip_info, extract_serial_number, "
      "cat /etc/ucentral/capabilities.json, /usr/share/ucentral/telemetry.uc, logread, dmesg, "
      "cert_sync]";
  ASSERT_TRUE(agent_->WaitFor(again)) << agent_->Out() << agent_->Err();
  // The lost session's loop ended with its client.
  EXPECT_NE(agent_->Out().find("[ABC123] 🛑 Monitoring loop: client done\n"), std::string::npos)
      << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 cert_sync ", 15s, false, 2)) << devctl_->Out();
  const auto after = Batches(devctl_->Out(), kSerial);
  ASSERT_EQ(after.size(), 2u) << devctl_->Out();
  EXPECT_EQ(Commands(after[1]), std::vector<std::string>(firstCommands.begin(), firstCommands.begin() + 8));
  StopAgent();
}

// Periodic documents go out alone; churn events go before them in batches of
// their own, and every document counts the clients the churn left.
TEST_F(TelemetryTest, AccessPointTelemetryFollowsTheChurn) {
  StartController();
  // 30 s and 60 s nominal: 0.3 s and 0.6 s at the test time scale, and the
  // send slot wait is at most 0.6 s.
  StartAgent("access_point", 30, 60, kAccessPointSections);
  ASSERT_TRUE(agent_->WaitFor("🔄 Starting monitoring loop (telemetry interval: 30s, keepalive: 60s)"))
      << agent_->Out();
  // A tick brings churn with a chance near one half; a few dozen ticks
  // without any are not going to happen.
  const auto deadline = Clock::now() + 40s;
  while (Clock::now() < deadline &&
         (Count(devctl_->Out(), "ingest ABC123 hostapd_event ") < 4 ||
          Count(devctl_->Out(), "ingest ABC123 /usr/share/ucentral/telemetry.uc ") < 6)) {
    std::this_thread::sleep_for(50ms);
  }
  StopAgent();
  EXPECT_NE(agent_->Out().find("🛑 Monitoring loop: "), std::string::npos) << agent_->Out();

  const auto batches = Batches(devctl_->Out(), kSerial);
  int count = 3;                    // three quarters of max_clients 4
  std::vector<std::string> active;  // arrived through churn and still there, oldest first
  int arrivals = 0, departures = 0, documents = 0;
  for (const auto& b : batches) {
    if (b.size() == 1 && b[0].command == "/usr/share/ucentral/telemetry.uc") {
      ++documents;
      EXPECT_EQ(TotalAssociations(Object(b[0].output)), static_cast<size_t>(count))
          << "document " << documents;
      continue;
    }
    if (b.empty() || b[0].command != "hostapd_event") continue;
    ASSERT_EQ(b.size(), 2u);
    const json::Object first = Object(b[0].output);
    const json::Object second = Object(b[1].output);
    EXPECT_EQ(W(At(first, "hostapd_object")), R"("hostapd.wlan0")");
    const auto& data = At(first, "data").as_object();
    EXPECT_EQ(W(At(data, "bssid")), R"("aa:bb:cc:00:11:22")");
    const std::string mac = W(At(data, "addr"));
    if (W(At(first, "event")) == R"("assoc")") {
      ++arrivals;
      ++count;
      EXPECT_EQ(b[1].command, "hostapd_event");
      EXPECT_EQ(W(At(second, "event")), R"("sta-authorized")");
      EXPECT_EQ(W(At(second, "data")), W(At(first, "data")));
      active.push_back(mac);
    } else {
      ++departures;
      --count;
      EXPECT_EQ(W(At(first, "event")), R"("disassoc")");
      EXPECT_EQ(b[1].command, "client_disconnect");
      EXPECT_EQ(b[1].shell, "disconnect_monitor");
      EXPECT_EQ(W(At(second, "interface")), R"("wlan0")");
      EXPECT_EQ(W(At(second, "mac")), mac);
      // The latest arrival still there leaves first.
      if (!active.empty()) {
        EXPECT_EQ(mac, active.back());
        active.pop_back();
      }
    }
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 4);
  }
  EXPECT_GE(documents, 5) << devctl_->Out();
  EXPECT_GE(arrivals + departures, 2) << devctl_->Out();
}

// The periodic document leaves in the device's slot second, not at the
// telemetry tick: the MAC is chosen so that the slot is a few seconds
// ahead, and the agent runs at the real time scale.
TEST_F(TelemetryTest, PeriodicTelemetryWaitsForTheSlotSecond) {
  using SysClock = std::chrono::system_clock;
  const auto now = SysClock::now();
  const auto secondsNow = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int slot = static_cast<int>((secondsNow + 8) % 60);
  for (int i = 0; i < 4096 && SlotSecond(mac_) != slot; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "aa:bb:cc:%02x:%02x:%02x", (i >> 8) & 0xff, i & 0xff, 0x42);
    mac_ = buf;
  }
  ASSERT_EQ(SlotSecond(mac_), slot);
  const SysClock::time_point slotStart{std::chrono::seconds(secondsNow + 8)};

  StartController();
  StartAgent("access_point", 1, 3600, kAccessPointSections, "1");
  ASSERT_TRUE(agent_->WaitFor("🔄 Starting monitoring loop (telemetry interval: 1s, keepalive: 3600s)"))
      << agent_->Out();
  if (SysClock::now() + 1500ms > slotStart) GTEST_SKIP() << "the agent started too late for its slot (load)";
  // The first tick comes a second after the loop started; the document
  // waits for the slot.
  SysClock::time_point seen;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (Count(agent_->Out(), "📤 Sent telemetry (uptime: ") > 0) {
      seen = SysClock::now();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(seen, SysClock::time_point()) << agent_->Out();
  EXPECT_GE(seen, slotStart);
  // Within the slot second plus its jitter (and the polling above).
  EXPECT_LT(seen, slotStart + 5s);
  StopAgent();
}

TEST_F(TelemetryTest, KeepalivePingsFollowTheConfiguredPeriod) {
  struct Case {
    int seconds;
  };
  for (const Case c : {Case{30}, Case{90}}) {
    SCOPED_TRACE(c.seconds);
    StartController();
    StartAgent("access_point", 3600, c.seconds, kAccessPointSections);
    const std::string ping = "[ABC123] 📡 Sent keepalive ping";
    ASSERT_TRUE(agent_->WaitFor("✅ Connected to ")) << agent_->Out();
    // The moments the pings show in the log, seen from outside.
    std::vector<Clock::time_point> seen;
    const auto deadline = Clock::now() + 20s;
    while (seen.size() < 4 && Clock::now() < deadline) {
      const size_t n = Count(agent_->Out(), ping);
      while (seen.size() < n) seen.push_back(Clock::now());
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(seen.size(), 4u) << agent_->Out();
    const auto period = std::chrono::milliseconds(c.seconds * 10);  // at the 0.01 time scale
    // No ping comes early: on average the gaps are at least the period
    // (less the polling slack), however late a loaded machine makes them.
    const auto average = (seen.back() - seen.front()) / 3;
    EXPECT_GE(average, period - 40ms);
    // And it follows the setting rather than some fixed pace.
    EXPECT_LT(average, period * 3);
    StopAgent();
    devctl_.reset();
  }
}

TEST_F(TelemetryTest, SwitchStartsWithItsDocumentsAndSendsNoTelemetry) {
  StartController();
  root_.Write("etc/board.json", R"({"network":{"lan":{"ports":["lan1","lan2"]}}})");
  root_.Write("sys/class/net/lan1/operstate", "up\n");
  root_.Write("sys/class/net/lan2/operstate", "down\n");
  StartAgent("switch", 30, 60);
  ASSERT_TRUE(
      agent_->WaitFor("Sent 7 immediate ingests after subscription [switch_system_info, "
                      "switch_version_sync, switch_ports_snapshot, extract_serial_number, logread, dmesg, "
                      "cert_sync]"))
      << agent_->Out();
  // A few telemetry periods (0.3 s each, with slot waits of up to 0.6 s) go
  // by without a document; the keepalive keeps going meanwhile.
  ASSERT_TRUE(agent_->WaitFor("📡 Sent keepalive ping", 15s, false, 4)) << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 cert_sync ")) << devctl_->Out();
  const auto batches = Batches(devctl_->Out(), kSerial);
  ASSERT_GE(batches.size(), 1u) << devctl_->Out();
  EXPECT_EQ(Commands(batches[0]),
            (std::vector<std::string>{"switch_system_info", "switch_version_sync", "switch_ports_snapshot",
                                      "extract_serial_number", "logread", "dmesg", "cert_sync"}));
  EXPECT_NE(batches[0][2].output.find("lan1"), std::string::npos) << batches[0][2].output;
  EXPECT_EQ(batches[0][3].output, kSerial);
  const std::string out = devctl_->Out();
  EXPECT_EQ(out.find("telemetry.uc"), std::string::npos) << out;
  EXPECT_EQ(out.find("hostapd_event"), std::string::npos) << out;
  EXPECT_EQ(agent_->Out().find("Sent telemetry"), std::string::npos);
  StopAgent();
}

// On an OpenWrt board the access point's document carries the device's own
// ports and wired clients instead of the simulated ones.
TEST_F(TelemetryTest, AccessPointOnABoardReportsItsOwnPortsAndClients) {
  root_.Write("etc/board.json", "{}");
  root_.Write("sys/class/net/lan3/carrier", "1\n");
  root_.Write("sys/class/net/lan3/speed", "100\n");
  root_.Write("sys/class/net/lan3/statistics/rx_bytes", "1234\n");
  root_.Write("sys/class/net/eth0/carrier", "1\n");
  root_.Write("proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.7.9      0x1         0x2         00:11:22:33:44:55     *        br-lan\n");
  tools_.Add("bridge",
             "[ \"$*\" = \"fdb show\" ] || exit 1\necho '00:11:22:33:44:55 dev lan3 vlan 20 master switch'");
  tools_.Add("ubus",
             "case \"$*\" in\n"
             "  'call lockwick sessions') echo '{\"sessions\":[{\"mac\":\"00:11:22:33:44:55\"}]}' ;;\n"
             "  'call network.device status') echo '{\"lan3\":{\"auth_status\":true}}' ;;\n"
             "  *) exit 1 ;;\n"
             "esac");
  StartController();
  StartAgent("access_point", 3600, 3600, kAccessPointSections);
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 /usr/share/ucentral/telemetry.uc "))
      << devctl_->Out() << agent_->Out();
  const auto batches = Batches(devctl_->Out(), kSerial);
  const auto* batch = BatchWith(batches, "/usr/share/ucentral/telemetry.uc");
  ASSERT_NE(batch, nullptr);
  json::Object doc;
  for (const auto& item : *batch) {
    if (item.command == "/usr/share/ucentral/telemetry.uc") doc = Object(item.output);
  }
  EXPECT_EQ(W(At(doc, "ports")),
            R"([{"name":"lan3","link":"up","carrier":1,"speed":100,"duplex":"full","pvid":1,)"
            R"("port_type":"downstream","auth_status":true,"counters":{"rx_bytes":1234,"tx_bytes":0,)"
            R"("rx_packets":0,"tx_packets":0,"rx_errors":0,"tx_errors":0,"rx_drops":0,"tx_drops":0}}])");
  const auto& linkState = At(doc, "link-state").as_object();
  EXPECT_TRUE(At(linkState, "upstream").as_object().empty());
  EXPECT_EQ(At(linkState, "downstream").as_object().size(), 1u);
  EXPECT_NE(json::Find(At(linkState, "downstream").as_object(), "LAN3"), nullptr);
  EXPECT_EQ(W(At(doc, "clients")),
            R"([{"mac":"00:11:22:33:44:55","port":"lan3","vlan":20,"ip":"192.168.7.9",)"
            R"("auth_state":"authorized","auth_status":true}])");
  EXPECT_EQ(W(At(doc, "mac_table")), W(At(doc, "clients")));
  StopAgent();
}

// The state-gated reports stay silent until the controller switches them on.
TEST_F(TelemetryTest, GatedReportsStartWithPushState) {
  StartController();
  // Keepalive every 0.3 s at the test scale: the pings mark time from outside.
  StartAgent("access_point", 3600, 30, kAccessPointSections);
  ASSERT_TRUE(agent_->WaitFor("✅ Connected to ")) << agent_->Out();
  const std::vector<std::string> gated = {"rrm_scan_dump",
                                          "wifiscan_raw",
                                          "client_experience_ping_result",
                                          "hostapd_health_check",
                                          "hostapd_health_heartbeat",
                                          "service_watchdog"};
  // 14 pings: past the 3 s (300 s nominal) after which the RRM scan, the
  // Wi-Fi scan and the heartbeat would be due, and many 0.3 s state checks.
  ASSERT_TRUE(agent_->WaitFor("📡 Sent keepalive ping", 30s, false, 14)) << agent_->Out();
  for (const auto& command : gated) {
    EXPECT_EQ(devctl_->Out().find("ingest ABC123 " + command + " "), std::string::npos) << command;
  }

  devctl_->Send(
      R"(push_state ABC123 {"ieee80211k_enabled":true,"wifi_scan_enabled":true,"wifi_scan_interval":30,)"
      R"("underlay_gateway_pings":true,"client_experience_pings":true,)"
      R"("client_experience_ping_targets":["192.0.2.1",7,"192.0.2.2"],"test_vlan_id":42,)"
      R"("tunnel_peer":"198.51.100.7","downstream_port_config":{"lan1":{"mode":"radius"}}})");
  for (const char* command :
       {"ingest ABC123 rrm_scan_dump ", "ingest ABC123 wifiscan_raw ", "ingest ABC123 hostapd_health_check ",
        "ingest ABC123 hostapd_health_heartbeat "}) {
    EXPECT_TRUE(devctl_->WaitFor(command, 20s)) << command << "\n" << devctl_->Out();
  }
  // Client-experience pings (two targets) and the underlay ping.
  EXPECT_TRUE(devctl_->WaitFor("ingest ABC123 client_experience_ping_result ", 20s, false, 3))
      << devctl_->Out();
  StopAgent();

  const auto batches = Batches(devctl_->Out(), kSerial);
  const auto* experience = BatchWith(batches, "client_experience_ping_result");
  ASSERT_NE(experience, nullptr);
  bool sawClient = false, sawUnderlay = false;
  for (const auto& b : batches) {
    if (b.empty() || b[0].command != "client_experience_ping_result") continue;
    if (b[0].shell == "client_experience_monitor" && !sawClient) {
      sawClient = true;
      // One result per text target, in order, with the pushed VLAN and peer.
      ASSERT_EQ(b.size(), 2u);
      const std::vector<std::string> targets = {"192.0.2.1", "192.0.2.2"};
      for (size_t i = 0; i < 2; ++i) {
        const json::Object result = Object(b[i].output);
        const auto& data = At(result, "data").as_object();
        EXPECT_EQ(W(At(data, "target")), "\"" + targets[i] + "\"");
        EXPECT_EQ(W(At(data, "vlan_id")), "42");
        EXPECT_EQ(W(At(data, "tunnel_peer")), R"("198.51.100.7")");
      }
    } else if (b[0].shell == "underlay_gateway_monitor" && !sawUnderlay) {
      sawUnderlay = true;
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(W(At(At(Object(b[0].output), "data").as_object(), "target")), R"("198.51.100.7")");
    }
  }
  EXPECT_TRUE(sawClient);
  EXPECT_TRUE(sawUnderlay);
  const auto* health = BatchWith(batches, "hostapd_health_check");
  ASSERT_NE(health, nullptr);
  ASSERT_EQ(health->size(), 1u);
  const json::Object check = Object((*health)[0].output);
  EXPECT_EQ(W(At(check, "port")), R"("lan1")");
  EXPECT_EQ(W(At(check, "interface")), R"("wlan0")");
  EXPECT_EQ(W(At(check, "health_status")), R"("healthy")");
  const auto* rrm = BatchWith(batches, "rrm_scan_dump");
  ASSERT_NE(rrm, nullptr);
  EXPECT_EQ(Object((*rrm)[0].output).size(), 4u);  // four simulated neighbours
}

#endif  // DEVCTL_BIN

}  // namespace
