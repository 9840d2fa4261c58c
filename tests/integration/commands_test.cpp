// The real agent answering the controller's commands, driven through the
// local controller (devctl): shell commands and their reply frames, the
// commands that are only logged, pushed state on an access point and on a
// switch (fake device tools first on PATH, device files under a fixture
// root), and the pushes that move the session to another node or version.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using strandel::itest::SplitLines;

constexpr const char* kShadow = "root:$1$old$OldHash:19000:0:99999:7:::\nnobody:*:0:0:99999:7:::\n";

class CommandsTest : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "ABC123";

  void SetUp() override {
    // Every device tool the agent might reach for is a recorder, so nothing
    // here touches the machine's own network or accounts.
    const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
    for (const char* t : {"uci", "ubus", "ip", "bridge", "poectl", "chpasswd", "swconfig"}) {
      Link(fakes + "argv_recorder", tools_.Dir() + "/" + t);
    }
    root_.MakeDir("etc/init.d");
    for (const char* s : {"lldpd", "lockwick", "network"})
      Link(fakes + "argv_recorder", root_.Join("etc/init.d/") + s);
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    root_.Write("etc/shadow", kShadow, 0600);
    strandel::itest::Secrets().Add("$1$old$OldHash", "root password hash on the device");
  }

  static void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }

  void StartController() {
    devctl_ = std::make_unique<Proc>(std::vector<std::string>{DEVCTL_BIN, "--state-dir", dir_.Join("devctl"),
                                                              "--port", "0", "--ping-ms", "300"},
                                     dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    port_ = strandel::itest::DevctlPort(*devctl_);
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kSerial));
  }

  // Starts the agent and waits until its subscription is confirmed.
  void StartAgent(const std::string& deviceType = "access_point", const std::string& simulation = "{}") {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kSerial) +
                   R"(","mac_address":"aa:bb:cc:00:11:22","model":"TestAP","device_type":")" + deviceType +
                   R"("},"connection":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
                   R"(,"path":"/cable"},"monitoring":{"websocket_keepalive_interval":60},"simulation":)" +
                   simulation + "}");
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", dir_.Join("wss_config.json"), "-cert-dir",
                                 dir_.Join("certs"), "-serial", kSerial, "-mac", "aa:bb:cc:00:11:22",
                                 "-model", "TestAP", "-device-type", deviceType},
        dir_.Path(),
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root_.Path(),
                                 "FAKE_ARGV_LOG=" + ArgvLog(), "FAKE_UCI_ROOT=" + root_.Path()},
        false);
    ASSERT_TRUE(agent_->WaitFor("✅ Subscription confirmed!")) << agent_->Out() << agent_->Err();
    ASSERT_TRUE(devctl_->WaitFor("subscribed " + std::string(kSerial))) << devctl_->Out();
  }

  std::string ArgvLog() const { return dir_.Join("argv.log"); }

  // Sends a command that is only logged and waits for its line, so that
  // everything the agent read before it has been handled.
  void Barrier() {
    ++barriers_;
    devctl_->Send(std::string("push ") + kSerial + R"( {"type":"push_neighbor_list"})");
    ASSERT_TRUE(agent_->WaitFor("Received push_neighbor_list", 15s, false, barriers_)) << agent_->Out();
  }

  // The "data" payload of the agent's shell reply for `uuid`, parsed.
  json::Value ShellReply(const std::string& uuid) {
    const std::string marker = R"(\"uuid\":\")" + uuid + R"(\"})";
    if (!devctl_->WaitFor(marker, 15s)) return nullptr;
    for (const auto& line : SplitLines(devctl_->Out())) {
      const std::string prefix = std::string("frame ") + kSerial + " << ";
      if (line.rfind(prefix, 0) != 0 || line.find(marker) == std::string::npos) continue;
      auto frame = json::Parse(line.substr(prefix.size()));
      if (!frame || !frame->is_object()) return nullptr;
      const auto& f = frame->as_object();
      EXPECT_EQ(json::Write(f.at("command")), R"("message")");
      EXPECT_EQ(std::string(f.at("identifier").as_string()),
                R"({"channel":"InfraCommandChannel","device_id":"ABC123"})");
      auto data = json::Parse(f.at("data").as_string());
      return data ? *data : json::Value(nullptr);
    }
    return nullptr;
  }

  // Recorded device-tool calls, arguments joined by "|".
  std::vector<std::string> ToolCalls() const {
    std::vector<std::string> out;
    for (const auto& line : SplitLines(ReadFile(ArgvLog()))) {
      std::string joined;
      for (char c : line) joined += c == '\x1f' ? '|' : c;
      if (!joined.empty() && joined.back() == '|') joined.pop_back();
      out.push_back(joined);
    }
    return out;
  }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
  size_t barriers_ = 0;
};

TEST_F(CommandsTest, ShellCommandsAreAnsweredWithTheirOutputAndExitCode) {
  StartController();
  StartAgent();

  devctl_->Send("shell ABC123 u1 echo hi");
  json::Value reply = ShellReply("u1");
  ASSERT_TRUE(reply.is_object()) << devctl_->Out();
  EXPECT_EQ(reply, json::Parse(R"({"action":"shell_command_output","command":"echo hi","exit_code":0,)"
                               R"("output":"hi\n","shell":"sh","uuid":"u1"})")
                       .value());
  EXPECT_TRUE(agent_->WaitFor("[ABC123] 📤 Sent shell_command_output (uuid: u1, exit: 0)\n")) << agent_->Out();
  EXPECT_NE(agent_->Out().find("[ABC123] ⚡ Executing WSS shell command (uuid: u1): echo hi\n"),
            std::string::npos);

  struct Case {
    const char* uuid;
    const char* command;
    const char* output;
    int exitCode;
  };
  // The time limit is 30 s scaled by the test time scale (0.01): 300 ms.
  const Case cases[] = {
      {"join1", "printf a; printf b >&2", "a\nb", 0},
      {"join2", "echo a; printf b >&2", "a\n\nb", 0},
      {"err", "printf 'only err' >&2", "only err", 0},
      {"exit3", "echo out; exit 3", "out\n", 3},
      {"slow", "echo started; exec sleep 20", "started\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    const auto start = Clock::now();
    devctl_->Send(std::string("shell ABC123 ") + c.uuid + " " + c.command);
    json::Value r = ShellReply(c.uuid);
    ASSERT_TRUE(r.is_object()) << devctl_->Out() << agent_->Out();
    const auto& o = r.as_object();
    EXPECT_EQ(std::string(o.at("output").as_string()), c.output);
    EXPECT_EQ(o.at("exit_code").to_number<int>(), c.exitCode);
    EXPECT_EQ(std::string(o.at("command").as_string()), c.command);
    if (c.exitCode == -1) {
      EXPECT_LT(Clock::now() - start, 10s);
    }
  }
}

TEST_F(CommandsTest, QualificationCommandIngestsAReportInsteadOfRunningAShell) {
  StartController();
  StartAgent();
  devctl_->Send("shell ABC123 q1 /usr/bin/run-qualification --x");
  ASSERT_TRUE(agent_->WaitFor("[ABC123] ✅ Executed and ingested switch qualification (uuid: q1)\n", 30s))
      << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("qualification_result")) << agent_->Out();
  // The report leaves as it is, not compressed: read it from the frame.
  json::Value data = nullptr;
  for (const auto& line : SplitLines(devctl_->Out())) {
    if (line.rfind("frame ABC123 << ", 0) != 0 || line.find("qualification_result") == std::string::npos)
      continue;
    auto frame = json::Parse(line.substr(16));
    ASSERT_TRUE(frame && frame->is_object()) << line;
    data = json::Parse(frame->as_object().at("data").as_string()).value();
  }
  ASSERT_TRUE(data.is_object()) << devctl_->Out();
  const auto& batch = data.as_object().at("batch_data").as_array();
  ASSERT_EQ(batch.size(), 1u);
  const auto& item = batch[0].as_object();
  EXPECT_EQ(std::string(item.at("command").as_string()), "qualification_result");
  EXPECT_EQ(std::string(item.at("shell").as_string()), "strandel");
  EXPECT_EQ(json::Write(item.at("exit_code")), "0");
  auto report = json::Parse(item.at("output").as_string());
  ASSERT_TRUE(report && report->is_object());
  EXPECT_EQ(std::string(report->as_object().at("uuid").as_string()), "q1");
  EXPECT_TRUE(report->as_object().contains("result"));
  EXPECT_EQ(agent_->Out().find("Sent shell_command_output"), std::string::npos);
  EXPECT_EQ(devctl_->Out().find("shell_command_output"), std::string::npos);
}

TEST_F(CommandsTest, LoggedOnlyCommandsAndUnknownTypes) {
  StartController();
  StartAgent();
  // The first command is one literal over two lines.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  for (const char* cmd :
       {R"({"type":"mpsk_update","data":{"ssid":"Gu\"est","entries":[{"vlan-id":10},{"vlan-id":10.0},)"
        R"({"vlan-id":20},{"vlan-id":"30"}]}})",
        R"({"type":"mpsk_update","data":{"ssid":"Lab","full_sync":true,"entries":[{"vlan-id":5},7]}})",
        R"({"type":"led_control","data":{"pattern":"blink","color":{"r":1,"g":0}}})", R"({"type":"reboot"})",
        R"({"type":"","data":{"x":1}})",
        R"({"type":"run_shell_command","data":{"command":5,"uuid":"n1"}})"}) {
    devctl_->Send(std::string("push ABC123 ") + cmd);
  }
  // NOLINTEND(bugprone-suspicious-missing-comma)
  Barrier();
  const std::string out = agent_->Out();
  for (const char* line : {
           "[ABC123] Received mpsk_update (incremental) for SSID \"Gu\\\"est\": 4 entries, 2 distinct "
           "vlan(s)\n",
           "[ABC123] Received mpsk_update (full_sync) for SSID \"Lab\": 2 entries, 1 distinct vlan(s)\n",
           "[ABC123] Received led_control: map[color:map[g:0 r:1] pattern:blink]\n",
           "[ABC123] Unknown server command type: reboot\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("Unknown server command type: \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Executing WSS shell command"), std::string::npos) << out;
  EXPECT_EQ(devctl_->Out().find("shell_command_output"), std::string::npos);
}

TEST_F(CommandsTest, PushStateOnAnAccessPointReportsFirmwareOnceAndConfigurationChangesOnly) {
  StartController();
  StartAgent();
  const std::string push = "push_state ABC123 ";

  // No configuration: the state is taken over, nothing is applied.
  devctl_->Send(push + R"({"firmware_version":"24.10.1"})");
  ASSERT_TRUE(agent_->WaitFor("✅ State updated from Vexlo")) << agent_->Out();
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 firmware_upgrade_starting")) << devctl_->Out();

  devctl_->Send(push + R"({"firmware_version":"24.10.1","configuration":{"uuid":"c1","ssid":"Lab"}})");
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 configuration_diff [diff] exit=0: ")) << devctl_->Out();
  // Only the uuid differs: nothing to report.
  devctl_->Send(push + R"({"firmware_version":"24.10.1","configuration":{"uuid":"c2","ssid":"Lab"}})");
  Barrier();
  devctl_->Send(push + R"({"firmware_version":"24.10.1","configuration":{"uuid":"c3","ssid":"Lab2"}})");
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 configuration_diff", 15s, false, 2)) << devctl_->Out();
  Barrier();

  const std::string out = agent_->Out();
  EXPECT_EQ(Count(out, "[ABC123] ✅ State updated from Vexlo\n"), 4u) << out;
  EXPECT_EQ(Count(out, "[ABC123] 📋 Configuration received from Vexlo\n"), 3u) << out;
  EXPECT_EQ(Count(out, "[ABC123] 📤 Sent configuration_diff\n"), 2u) << out;
  EXPECT_EQ(Count(out, "📤 Sent firmware upgrade sequence for 24.10.1 (fail=false)\n"), 1u) << out;

  const std::string seen = devctl_->Out();
  EXPECT_EQ(Count(seen, "ingest ABC123 firmware_sha256_verification [python] exit=0"), 1u) << seen;
  const size_t verification = seen.find("firmware_sha256_verification");
  const size_t scheduled = seen.find("firmware_upgrade_scheduled");
  const size_t starting = seen.find("firmware_upgrade_starting");
  EXPECT_LT(verification, scheduled);
  EXPECT_LT(scheduled, starting);
  EXPECT_EQ(seen.find("firmware_upgrade_cancelled"), std::string::npos);

  const size_t first = seen.find("ingest ABC123 configuration_diff");
  const size_t second = seen.find("ingest ABC123 configuration_diff", first + 1);
  EXPECT_EQ(seen.substr(first, seen.find("\n@@", first) - first),
            "ingest ABC123 configuration_diff [diff] exit=0: --- Current Config\n+++ New State Config");
  EXPECT_NE(seen.find("@@ -1,1 +1,3 @@\n-{}\n+{\n+  \"ssid\": \"Lab\"\n+}\n", first), std::string::npos)
      << seen;
  // The second diff is against the configuration the controller last saw.
  EXPECT_NE(seen.find("@@ -1,3 +1,3 @@\n {\n-  \"ssid\": \"Lab\"\n+  \"ssid\": \"Lab2\"\n }\n", second),
            std::string::npos)
      << seen;
}

TEST_F(CommandsTest, PushStateOnASwitchAppliesTheWholePushWithTheDeviceTools) {
  StartController();
  StartAgent("switch");
  // Tools the agent ran at start-up are not part of the push.
  std::ofstream(ArgvLog(), std::ios::trunc).flush();

  strandel::itest::Secrets().Add("$6$salt$NewSecretHash", "pushed root password hash");
  devctl_->Send(R"(push_state ABC123 {"credentials":{"root":{"password_hash":"$6$salt$NewSecretHash"}},)"
                R"("ports":{"lan1":{"untagged_vlan":10,"admin_status":"down","poe_status":"enable"},)"
                R"("lan2":{"tagged_vlans":[10,"20"]}}})");
  ASSERT_TRUE(devctl_->WaitFor("ingest ABC123 configuration_diff", 30s)) << devctl_->Out() << agent_->Out();
  ASSERT_TRUE(agent_->WaitFor("📤 Sent configuration_diff")) << agent_->Out();

  std::vector<std::string> applied;
  for (const auto& call : ToolCalls()) {
    // Read-only calls (uci show, status queries) may come from other tasks.
    const bool change = call.rfind("uci|set", 0) == 0 || call.rfind("uci|add_list", 0) == 0 ||
                        call.rfind("uci|commit", 0) == 0 || call.rfind("ip|link|set", 0) == 0 ||
                        call.rfind("poectl", 0) == 0 || call.rfind("/etc/init.d/", 0) == 0 ||
                        call == "ubus|call|network|reload";
    if (change) applied.push_back(call);
  }
  const std::vector<std::string> expected{
      "ip|link|set|lan1|down",
      "poectl|enable|1",
      "uci|set|network.v10=bridge-vlan",
      "uci|set|network.v10.device=switch",
      "uci|set|network.v10.vlan=10",
      "uci|add_list|network.v10.ports=switch:t",
      "uci|add_list|network.v10.ports=lan1:u*",
      "uci|add_list|network.v10.ports=lan2:t",
      "uci|set|network.v20=bridge-vlan",
      "uci|set|network.v20.device=switch",
      "uci|set|network.v20.vlan=20",
      "uci|add_list|network.v20.ports=switch:t",
      "uci|add_list|network.v20.ports=lan2:t",
      "uci|commit|network",
      "ubus|call|network|reload",
      "/etc/init.d/lldpd|reload",
  };
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(root_.Read("etc/shadow"),
            "root:$6$salt$NewSecretHash:19000:0:99999:7:::\nnobody:*:0:0:99999:7:::\n");
  EXPECT_NE(agent_->Out().find("🔐 Rotating root password hash"), std::string::npos);
  EXPECT_EQ(agent_->Out().find("NewSecretHash"), std::string::npos) << agent_->Out();
  EXPECT_EQ(agent_->Err().find("NewSecretHash"), std::string::npos);
}

TEST_F(CommandsTest, IntendedNodeElsewhereReconnectsWithoutApplyingThePush) {
  StartController();
  StartAgent();
  // The connected node itself: processing goes on.
  devctl_->Send(R"(push_state ABC123 {"intended_node":"127.0.0.1"})");
  ASSERT_TRUE(agent_->WaitFor("✅ State updated from Vexlo")) << agent_->Out();

  // 127.0.0.2 is loopback too, but nothing listens there: the next attempt
  // tries it first, fails, and comes back to 127.0.0.1.
  devctl_->Send(R"(push_state ABC123 {"intended_node":"127.0.0.2","firmware_version":"9.9.9",)"
                R"("configuration":{"ssid":"x"}})");
  ASSERT_TRUE(agent_->WaitFor("[ABC123] 🔁 Triggering reconnect: rebalance to 127.0.0.2\n")) << agent_->Out();
  ASSERT_TRUE(agent_->WaitFor("Client error (attempt 1/3): connection lost", 15s, true)) << agent_->Err();
  ASSERT_TRUE(agent_->WaitFor("✅ Connected to 127.0.0.1!", 20s, false, 2)) << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("Connect to 127.0.0.2 failed"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "✅ State updated from Vexlo"), 1u) << out;
  EXPECT_EQ(out.find("📋 Configuration received"), std::string::npos) << out;
  EXPECT_EQ(out.find("firmware upgrade sequence"), std::string::npos) << out;
}

TEST_F(CommandsTest, NewAgentVersionIsTakenUpOnceAndReconnects) {
  StartController();
  StartAgent("access_point", R"({"client_upgrade_reconnect":true})");
  // A population below 20 is not paced.
  const std::string push =
      R"(push_state ABC123 {"strandel_intended_version":"2.0.0","deployed_access_point_count":5})";
  devctl_->Send(push);
  ASSERT_TRUE(agent_->WaitFor("[ABC123] 🔁 Triggering reconnect: client upgrade to 2.0.0\n")) << agent_->Out();
  EXPECT_NE(agent_->Out().find("→2.0.0 scheduled in 0s (population 5)\n"), std::string::npos)
      << agent_->Out();
  ASSERT_TRUE(agent_->WaitFor("✅ Subscription confirmed!", 20s, false, 2)) << agent_->Out();
  // The new client already runs the version: the same push schedules nothing.
  ASSERT_TRUE(devctl_->WaitFor("subscribed ABC123", 15s, false, 2));
  devctl_->Send(push);
  ASSERT_TRUE(agent_->WaitFor("✅ State updated from Vexlo", 15s, false, 2)) << agent_->Out();
  EXPECT_EQ(Count(agent_->Out(), "⏫ Client upgrade"), 1u) << agent_->Out();
}

#endif  // DEVCTL_BIN

}  // namespace
