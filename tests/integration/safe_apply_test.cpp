// The real agent on a switch applying pushed configuration with the
// stateful fake uci under a fixture root: a change after which the
// controller is not reached again is rolled back (also by the next process,
// when the agent restarts within the window) and reported once; a change
// after which the controller is reached stays; the oldest snapshot wins
// over later unconfirmed pushes; an untrustworthy record is dropped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

namespace {

using strandel::testing::FakeTools;
using strandel::testing::TempDir;
using namespace std::chrono_literals;

#ifdef DEVCTL_BIN

using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::itest::ReadFile;

constexpr const char* kSwitchSerial = "SW0001";
constexpr const char* kNetwork =
    "\nconfig device 'switch'\n\toption name 'switch'\n\toption type 'bridge'\n\tlist ports 'lan1'\n"
    "\tlist ports 'lan2'\n\nconfig bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n"
    "\tlist ports 'lan1:u*'\n\tlist ports 'lan2:u*'\n";
// Moves the uplink out of VLAN 1: the kind of push that cuts a switch off.
constexpr const char* kPushVlan10 = R"(push_state SW0001 {"ports":{"lan1":{"untagged_vlan":10}}})";
constexpr const char* kPushVlan20 =
    R"(push_state SW0001 {"ports":{"lan1":{"untagged_vlan":20,"radius_authentication":"mac_auth"}}})";

class SafeApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
    Link(fakes + "uci", tools_.Dir() + "/uci");
    for (const char* t : {"ubus", "ip", "bridge", "poectl", "lldpcli", "swconfig"}) {
      Link(fakes + "argv_recorder", tools_.Dir() + "/" + t);
    }
    root_.MakeDir("etc/init.d");
    for (const char* s : {"lldpd", "lockwick", "network"})
      Link(fakes + "argv_recorder", root_.Join("etc/init.d/") + s);
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    root_.Write("etc/config/network", kNetwork);
    root_.Write("etc/config/lockwick", "\nconfig port 'lan1'\n\toption guards ''\n");
  }

  static void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }

  // devctl's own ActionCable pings are what confirms a change; a
  // controller that stays silent after the push cannot confirm it.
  void StartController(bool pings) {
    devctl_ =
        std::make_unique<Proc>(std::vector<std::string>{DEVCTL_BIN, "--state-dir", dir_.Join("devctl"),
                                                        "--port", "0", "--ping-ms", pings ? "300" : "600000"},
                               dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    port_ = strandel::itest::DevctlPort(*devctl_);
    if (!haveCerts_) {
      ASSERT_TRUE(
          strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kSwitchSerial));
      haveCerts_ = true;
    }
  }

  std::unique_ptr<Proc> StartAgent(int port) {
    dir_.Write("wss_config.json", R"({"ap":{"serial_number":")" + std::string(kSwitchSerial) +
                                      R"(","mac_address":"aa:bb:cc:00:11:22","model":"TestSwitch",)"
                                      R"("device_type":"switch"},"connection":{"host":"127.0.0.1","port":)" +
                                      std::to_string(port) +
                                      R"(,"path":"/cable"},)"
                                      R"("monitoring":{"websocket_keepalive_interval":60}})");
    return std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", dir_.Join("wss_config.json"), "-cert-dir",
                                 dir_.Join("certs"), "-serial", kSwitchSerial, "-mac", "aa:bb:cc:00:11:22",
                                 "-model", "TestSwitch", "-device-type", "switch"},
        dir_.Path(),
        // The 180 s window becomes 9 s: long enough to restart the agent
        // inside it on a loaded machine.
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=0.05", "STRANDEL_DEVICE_ROOT=" + root_.Path(),
                                 "FAKE_ARGV_LOG=" + dir_.Join("argv.log"), "FAKE_UCI_ROOT=" + root_.Path()},
        false);
  }

  void Push(Proc& agent, const char* push, size_t nth) {
    devctl_->Send(push);
    ASSERT_TRUE(agent.WaitFor("📤 Sent configuration_diff", 30s, false, nth)) << agent.Out() << agent.Err();
  }

  bool PendingRecord() const { return ::access(root_.Join("etc/strandel/rollback.json").c_str(), F_OK) == 0; }
  std::string Network() const { return root_.Read("etc/config/network"); }
  size_t Calls(const std::string& call) const {
    std::string joined;
    for (char c : ReadFile(dir_.Join("argv.log"))) joined += c == '\x1f' ? ' ' : c;
    return Count(joined, call);
  }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  int port_ = 0;
  bool haveCerts_ = false;
};

TEST_F(SafeApplyTest, ControllerGoneAfterThePushRollsBackAcrossARestartAndTheNextSessionReportsItOnce) {
  StartController(/*pings=*/false);
  auto agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out() << agent->Err();
  Push(*agent, kPushVlan10, 1);
  ASSERT_NE(Network(), kNetwork) << "the push was committed";
  ASSERT_TRUE(PendingRecord());

  // The controller disappears, and the agent is restarted inside the window.
  devctl_.reset();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0) << agent->Err();
  EXPECT_EQ(agent->Err().find("Rolled back"), std::string::npos) << "the window had not passed yet";
  ASSERT_TRUE(PendingRecord()) << "the record outlives the process";
  const size_t reloadsBefore = Calls("ubus call network reload");

  agent = StartAgent(port_);  // nothing listens there any more
  ASSERT_TRUE(
      agent->WaitFor("⏪ Rolled back network: controller not reached within 3m0s of the change", 30s, true))
      << agent->Err();
  EXPECT_EQ(Network(), kNetwork) << "restored byte for byte";
  EXPECT_FALSE(PendingRecord());
  EXPECT_EQ(Calls("ubus call network reload"), reloadsBefore + 1) << "the network is reloaded again";
  agent->Signal(SIGTERM);
  agent->Wait();

  // The controller is back: the next session tells it, once.
  StartController(/*pings=*/true);
  agent = StartAgent(port_);
  ASSERT_TRUE(devctl_->WaitFor("ingest SW0001 configuration_rollback", 30s))
      << devctl_->Out() << agent->Out();
  ASSERT_TRUE(agent->WaitFor("📤 Sent configuration_rollback")) << agent->Out();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);
  agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);
  EXPECT_EQ(Count(devctl_->Out(), "ingest SW0001 configuration_rollback"), 1u) << devctl_->Out();
}

TEST_F(SafeApplyTest, ChangeAfterWhichTheControllerIsStillReachedIsKept) {
  StartController(/*pings=*/true);
  auto agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out() << agent->Err();
  Push(*agent, kPushVlan10, 1);
  const std::string pushed = Network();
  ASSERT_NE(pushed, kNetwork);
  ASSERT_TRUE(agent->WaitFor("✅ Configuration change confirmed: controller reached after applying network",
                             30s, true))
      << agent->Err();
  EXPECT_FALSE(PendingRecord());
  std::this_thread::sleep_for(strandel::testing::Deadline(10s));  // past the 9 s window
  EXPECT_EQ(Network(), pushed);
  EXPECT_EQ(agent->Err().find("Rolled back"), std::string::npos) << agent->Err();
  EXPECT_EQ(devctl_->Out().find("configuration_rollback"), std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(SafeApplyTest, TwoUnconfirmedPushesRollBackToTheStateBeforeTheFirst) {
  const std::string lockwick = root_.Read("etc/config/lockwick");
  StartController(/*pings=*/false);
  auto agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out() << agent->Err();
  Push(*agent, kPushVlan10, 1);
  Push(*agent, kPushVlan20, 2);
  ASSERT_NE(root_.Read("etc/config/lockwick"), lockwick);
  ASSERT_TRUE(agent->WaitFor("⏪ Rolled back network, lockwick:", 30s, true)) << agent->Err();
  EXPECT_EQ(Network(), kNetwork) << "the snapshot of the first push, not the state between the two";
  EXPECT_EQ(root_.Read("etc/config/lockwick"), lockwick);
  EXPECT_GE(Calls("/etc/init.d/lockwick reload"), 2u);
  // The session outlived the rollback (the controller only stopped
  // pinging): the report goes out on it, not on the next one.
  ASSERT_TRUE(devctl_->WaitFor("ingest SW0001 configuration_rollback", 30s))
      << devctl_->Out() << agent->Out();
  EXPECT_TRUE(agent->WaitFor("📤 Sent configuration_rollback")) << agent->Out();
  EXPECT_EQ(Count(agent->Out(), "✅ Connected to"), 1u) << agent->Out();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_NE(::access(root_.Join("etc/strandel/rollback-report.json").c_str(), F_OK), 0) << "delivered";
}

// The agent dies (a power cut) while the network reload of a push runs, and
// starts again with no controller: the files go back and every reload the
// apply may have run is repeated, so netifd stops running the pushed
// configuration.
TEST_F(SafeApplyTest, CrashDuringTheReloadIsRolledBackWithTheReloadsAtTheNextStart) {
  // ubus holds `network reload` while the marker file exists.
  const std::string marker = dir_.Join("hold-reload");
  dir_.Write("hold-reload", "");
  ASSERT_EQ(::unlink((tools_.Dir() + "/ubus").c_str()), 0);
  std::string recorder = ReadFile(std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/argv_recorder");
  recorder.insert(recorder.rfind("exit"), "[ \"$2 $3\" = \"network reload\" ] && while [ -e '" + marker +
                                              "' ]; do sleep 0.1; done\n");
  dir_.Write("ubus", recorder, 0755);
  Link(dir_.Join("ubus"), tools_.Dir() + "/ubus");

  StartController(/*pings=*/true);
  auto agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out() << agent->Err();
  devctl_->Send(kPushVlan10);
  const auto until = std::chrono::steady_clock::now() + strandel::testing::Deadline(30s);
  while (Calls("ubus call network reload") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Calls("ubus call network reload"), 1u) << agent->Out();
  ASSERT_NE(Network(), kNetwork) << "committed before the reload";
  agent->Signal(SIGKILL);
  agent->Wait();
  devctl_.reset();
  ::unlink(marker.c_str());

  agent = StartAgent(port_);  // nothing listens there any more
  ASSERT_TRUE(
      agent->WaitFor("⏪ Rolled back network: controller not reached within 3m0s of the change", 30s, true))
      << agent->Err();
  EXPECT_EQ(Network(), kNetwork);
  EXPECT_EQ(Calls("ubus call network reload"), 2u) << "the restored files were put into effect";
  EXPECT_EQ(Calls("/etc/init.d/lldpd reload"), 1u);
  // With no controller the agent may have ended on its own by now.
  agent->Signal(SIGTERM);
  agent->Wait();
}

TEST_F(SafeApplyTest, CorruptRecordIsLoggedIgnoredAndRemovedAtStartUp) {
  root_.Write("etc/strandel/rollback.json", "{\"snapshots\":[{\"package\":\"../../shadow\"");
  StartController(/*pings=*/true);
  auto agent = StartAgent(port_);
  ASSERT_TRUE(agent->WaitFor("Ignoring unreadable rollback record", 30s, true)) << agent->Err();
  ASSERT_TRUE(agent->WaitFor("✅ Subscription confirmed!")) << agent->Out() << agent->Err();
  EXPECT_FALSE(PendingRecord());
  EXPECT_EQ(Network(), kNetwork);
  EXPECT_EQ(Calls("ubus call network reload"), 0u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

#endif  // DEVCTL_BIN

}  // namespace
