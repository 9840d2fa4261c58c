// What the real agent reports to the local controller (devctl): the batch sent
// once after the subscription, the periodic telemetry document and the
// keepalive pings, for a simulated access point and for a switch. devctl
// prints every ingest item it receives with its output decoded; the fixed
// periods are shortened with STRANDEL_TEST_TIME_SCALE.

#include <fcntl.h>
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

#include <gtest/gtest.h>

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
constexpr auto Lines = strandel::itest::SplitLines;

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
  for (const std::string& line : Lines(devctlOut)) {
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
const std::vector<Ingest>* BatchWith(const std::vector<std::vector<Ingest>>& batches, const std::string& command,
                                     size_t skip = 0) {
  for (const auto& b : batches) {
    for (const auto& i : b) {
      if (i.command == command && skip-- == 0) return &b;
      if (i.command == command) break;
    }
  }
  return nullptr;
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

class TelemetryTest : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "ABC123";
  static constexpr const char* kMac = "aa:bb:cc:00:11:22";

  void SetUp() override {
    // Whatever the switch collectors would ask of the device's tools finds
    // fakes, never the machine's own.
    for (const char* tool : {"uci", "ubus", "lldpcli", "bridge", "ip", "iw", "iwinfo"}) tools_.Add(tool, "exit 1");
  }

  void StartController() {
    devctl_ = std::make_unique<Proc>(
        std::vector<std::string>{DEVCTL_BIN, "--state-dir", dir_.Join("devctl"), "--port", "0", "--ping-ms", "300"},
        dir_.path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    const std::string out = devctl_->Out();
    port_ = std::stoi(out.substr(out.find("127.0.0.1:") + 10));
    const std::string certs = dir_.Join("certs");
    ASSERT_EQ(Shell("mkdir -p " + certs + " && cd " + certs +
                    " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null"
                    " && openssl req -new -key key.pem -subj /CN=" + std::string(kSerial) +
                    " -out req.csr && openssl x509 -req -in req.csr -CA " + dir_.Join("devctl/ca.pem") +
                    " -CAkey " + dir_.Join("devctl/ca-key.pem") +
                    " -set_serial 7 -days 2 -out cert.pem 2>/dev/null && cp " + dir_.Join("devctl/ca.pem") +
                    " ca.pem"),
              0);
    strandel::itest::Secrets().AddPrivateKeyFile(certs + "/key.pem");
  }

  // `sections` adds top-level members to the configuration file.
  void StartAgent(const std::string& deviceType, int telemetrySecs, int keepaliveSecs,
                  const std::string& sections = "") {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kSerial) + R"(","mac_address":")" + kMac +
                   R"(","model":"TestAP","firmware_version":"OpenWrt 23.05.3 r23809-test","device_type":")" +
                   deviceType + R"("},"connection":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
                   R"(,"path":"/cable"},"monitoring":{"health_state_interval":)" + std::to_string(telemetrySecs) +
                   R"(,"websocket_keepalive_interval":)" + std::to_string(keepaliveSecs) + "}" +
                   (sections.empty() ? "" : "," + sections) + "}");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", dir_.Join("wss_config.json"), "-cert-dir",
                                 dir_.Join("certs"), "-serial", kSerial, "-mac", kMac, "-model", "TestAP",
                                 "-device-type", deviceType},
        dir_.path(),
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root_.path()}, false);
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
};

constexpr const char* kAccessPointSections =
    R"("simulation":{"max_clients":4,"pstore_sync_enabled":true},)"
    R"("radios":[{"phy":"phy0","band":"2G","channel":6,"channel_width":20,"tx_power":20},)"
    R"({"phy":"phy1","band":"5G","channel":36,"channel_width":80,"tx_power":23}],)"
    R"("interfaces":[{"name":"wlan0","ssid":"Lab","mode":"ap","radio":"phy0"},)"
    R"({"name":"wlan1","ssid":"Lab","mode":"ap","radio":"phy1"}])";

TEST_F(TelemetryTest, AccessPointImmediateBatchInOrderAndPstoreOncePerProcess) {
  StartController();
  // Telemetry and keepalive far beyond the test, so the first batches are
  // the immediate ones.
  StartAgent("access_point", 3600, 3600, kAccessPointSections);
  const std::string sentLine = "Sent 11 immediate ingests after subscription [client_version_sync, "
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
            (std::vector<std::string>{"client_version_sync", "extract_openwrt_tip_info", "extract_serial_number",
                                      "cat /etc/ucentral/capabilities.json", "/usr/share/ucentral/telemetry.uc",
                                      "logread", "dmesg", "cert_sync", "crashlog_sync", "consolelog_sync",
                                      "pmsg_sync"}));
  ASSERT_EQ(batch.size(), 11u);
  for (const auto& item : batch) EXPECT_EQ(item.exit, 0) << item.command;

  // Texts arrive as their own bytes, not as quoted JSON.
  EXPECT_EQ(batch[1].shell, "python3");
  EXPECT_EQ(batch[1].output, "OpenWrt 23.05.3 r23809-test");
  EXPECT_EQ(batch[2].shell, "python3");
  EXPECT_EQ(batch[2].output, kSerial);

  const std::string& telemetry = batch[4].output;
  EXPECT_EQ(telemetry.rfind("{", 0), 0u) << telemetry;
  // One BSSID per configured interface, derived from the device MAC.
  EXPECT_NE(telemetry.find(R"("bssid":"aa:bb:cc:00:11:22")"), std::string::npos) << telemetry;
  EXPECT_NE(telemetry.find(R"("bssid":"aa:bb:cc:00:11:23")"), std::string::npos) << telemetry;
  EXPECT_NE(telemetry.find(R"("ssid":"Lab")"), std::string::npos);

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
  const std::string again = "Sent 8 immediate ingests after subscription [client_version_sync, "
                            "extract_openwrt_tip_info, extract_serial_number, "
                            "cat /etc/ucentral/capabilities.json, /usr/share/ucentral/telemetry.uc, logread, dmesg, "
                            "cert_sync]";
  ASSERT_TRUE(agent_->WaitFor(again)) << agent_->Out() << agent_->Err();
  // The lost session's loop ended with its client.
  EXPECT_NE(agent_->Out().find("[ABC123] 🛑 Monitoring loop: client done\n"), std::string::npos) << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 cert_sync ", 15s, false, 2)) << devctl_->Out();
  const auto after = Batches(devctl_->Out(), kSerial);
  ASSERT_EQ(after.size(), 2u) << devctl_->Out();
  EXPECT_EQ(Commands(after[1]), std::vector<std::string>(firstCommands.begin(), firstCommands.begin() + 8));
  StopAgent();
}

TEST_F(TelemetryTest, AccessPointSendsTelemetryPeriodicallyAsBatchesOfOne) {
  StartController();
  // 30 s and 60 s nominal: 0.3 s and 0.6 s at the test time scale, and the
  // send slot wait is at most 0.6 s.
  StartAgent("access_point", 30, 60, kAccessPointSections);
  ASSERT_TRUE(agent_->WaitFor("🔄 Starting monitoring loop (telemetry interval: 30s, keepalive: 60s)"))
      << agent_->Out();
  ASSERT_TRUE(agent_->WaitFor("📤 Sent telemetry (uptime: ", 20s, false, 2)) << agent_->Out();
  // Each periodic document was queued only after the log line, so wait for
  // devctl to have printed it.
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 /usr/share/ucentral/telemetry.uc [sh] exit=0: {", 15s, false, 3))
      << devctl_->Out();
  const auto batches = Batches(devctl_->Out(), kSerial);
  const auto* periodic = BatchWith(batches, "/usr/share/ucentral/telemetry.uc", 1);
  ASSERT_NE(periodic, nullptr);
  ASSERT_EQ(periodic->size(), 1u);
  EXPECT_NE((*periodic)[0].output.find(R"("bssid":"aa:bb:cc:00:11:22")"), std::string::npos);
  EXPECT_NE((*periodic)[0].output.find(R"("unit":{)"), std::string::npos);
  // Churn events travel in batches of their own, logged by the send step.
  for (const auto& b : batches) {
    if (b.empty() || b[0].command != "hostapd_event") continue;
    EXPECT_EQ(b.size(), 2u);
  }
  StopAgent();
  EXPECT_NE(agent_->Out().find("🛑 Monitoring loop: "), std::string::npos) << agent_->Out();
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
  ASSERT_TRUE(agent_->WaitFor("Sent 7 immediate ingests after subscription [switch_system_info, "
                              "switch_version_sync, switch_ports_snapshot, extract_serial_number, logread, dmesg, "
                              "cert_sync]"))
      << agent_->Out();
  // A few telemetry periods (0.3 s each, with slot waits of up to 0.6 s) go
  // by without a document; the keepalive keeps going meanwhile.
  ASSERT_TRUE(agent_->WaitFor("📡 Sent keepalive ping", 15s, false, 4)) << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 cert_sync ")) << devctl_->Out();
  const auto batches = Batches(devctl_->Out(), kSerial);
  ASSERT_GE(batches.size(), 1u) << devctl_->Out();
  EXPECT_EQ(Commands(batches[0]), (std::vector<std::string>{"switch_system_info", "switch_version_sync",
                                                            "switch_ports_snapshot", "extract_serial_number",
                                                            "logread", "dmesg", "cert_sync"}));
  EXPECT_NE(batches[0][2].output.find("lan1"), std::string::npos) << batches[0][2].output;
  EXPECT_EQ(batches[0][3].output, kSerial);
  const std::string out = devctl_->Out();
  EXPECT_EQ(out.find("telemetry.uc"), std::string::npos) << out;
  EXPECT_EQ(out.find("hostapd_event"), std::string::npos) << out;
  EXPECT_EQ(agent_->Out().find("Sent telemetry"), std::string::npos);
  StopAgent();
}

#endif  // DEVCTL_BIN

}  // namespace
