// A small fleet of simulated access points in one real process against the
// local controller: identities derived from the configuration, enrolment
// of each device on its own, commands to one device and to all, one
// device's drop and reconnection while the others stay up, a device whose
// runs all fail stopping alone, one device's refused certificate, and the
// orderly shutdown of all of them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certmgr/store.h"
#include "harness.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

using namespace std::chrono_literals;
using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::itest::ReadFile;
using strandel::testing::TempDir;

constexpr int kDevices = 3;
const std::string kBaseSerial = "FLEETAP";
const char* const kSerials[kDevices] = {"FLEETAP-1", "FLEETAP-2", "FLEETAP-3"};
const char* const kMacs[kDevices] = {"02:5a:00:00:00:ff", "02:5a:00:00:01:00", "02:5a:00:00:01:01"};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("uci", "exit 1");
    devctl_ = strandel::itest::StartDevctl(work_.Join("devctl"), work_.Path());
    port_ = strandel::itest::DevctlPort(*devctl_);
    ASSERT_GT(port_, 0) << devctl_->Err();
  }

  void TearDown() override {
    if (fleet_) {
      fleet_->Signal(SIGTERM);
      fleet_->Wait(20s);
    }
    for (const char* serial : kSerials) {
      const std::string key = certs_ + "/" + serial + "/key.pem";
      if (std::filesystem::exists(key)) strandel::itest::Secrets().AddPrivateKeyFile(key);
    }
    // devctl's output is not searched: it shows the issued certificates,
    // whose public keys share lines with the key files.
    if (fleet_) strandel::itest::ExpectNoSecrets("fleet output", fleet_->Out() + fleet_->Err());
  }

  // The pattern device: base serial and MAC; the fleet derives the rest.
  void StartFleet(const std::vector<std::string>& extra = {}) {
    const std::string port = std::to_string(port_);
    work_.Write("wss_config.json",
                R"({"ap":{"serial_number":")" + kBaseSerial +
                    R"(","mac_address":"02:5a:00:00:00:fe","model":"TestAP","device_type":"access_point"},)"
                    R"("connection":{"host":"127.0.0.1:)" +
                    port + R"(","endpoints":["127.0.0.1"],"port":)" + port +
                    R"(,"path":"/cable"},"monitoring":{"websocket_keepalive_interval":60}})");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    std::vector<std::string> argv{STRANDEL_BIN, "-config", work_.Join("wss_config.json"), "-cert-dir",
                                  certs_,       "-fleet",  std::to_string(kDevices),      "-fleet-rate",
                                  "50"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fleet_ = std::make_unique<Proc>(
        argv, work_.Path(),
        std::vector<std::string>{"PATH=" + tools_.Dir() + ":/usr/bin:/bin",
                                 "STRANDEL_DEVICE_ROOT=" + root_.Path(), "STRANDEL_TEST_TIME_SCALE=0.01"},
        false);
  }

  void WaitAllConnected() {
    ASSERT_TRUE(fleet_->WaitFor("Fleet: all 3 devices connected after", 60s, true)) << fleet_->Err();
    for (const char* serial : kSerials) {
      ASSERT_TRUE(devctl_->WaitFor(std::string("subscribed ") + serial, 10s)) << devctl_->Out();
    }
  }

  // devctl's lines about one device that start with `what`.
  size_t Lines(const std::string& what, const std::string& serial) const {
    return strandel::itest::DeviceLines(devctl_->Out(), what, serial);
  }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  const std::string certs_ = work_.Join("certs");
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> fleet_;
  int port_ = 0;
};

TEST_F(FleetTest, DevicesEnrolAndConnectAsThemselvesAndAnswerCommandsAddressedToThem) {
  StartFleet({"-fleet-verbose", "FLEETAP-2"});
  WaitAllConnected();

  // Each device enrolled on its own: its own folder, a certificate naming
  // its serial, no two alike.
  std::set<std::string> certSerials;
  for (const char* serial : kSerials) {
    const std::string dir = certs_ + "/" + serial;
    auto info = strandel::certmgr::InspectCertificatePem(ReadFile(dir + "/cert.pem"));
    ASSERT_TRUE(info) << serial;
    EXPECT_NE(info->subject.find(std::string("CN=") + serial), std::string::npos) << info->subject;
    certSerials.insert(info->serial);
    EXPECT_EQ(strandel::certmgr::Store(dir).Check().state, strandel::certmgr::StoreState::kComplete)
        << serial;
    // The controller saw the session under the certificate's name.
    EXPECT_NE(devctl_->Out().find(std::string("cn=") + serial + " "), std::string::npos) << serial;
  }
  EXPECT_EQ(certSerials.size(), 3u);

  // Only the chosen device speaks on standard output, as the single agent
  // does, with its own MAC.
  const std::string out = fleet_->Out();
  EXPECT_NE(
      out.find(std::string("[FLEETAP-2] ✅ Connected to 127.0.0.1! MAC: ") + kMacs[1] + ", Model: TestAP"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("[FLEETAP-1]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[FLEETAP-3]"), std::string::npos) << out;

  // A command to one device is answered by that device alone; one to all
  // by each of them once.
  devctl_->Send("shell FLEETAP-3 one-1 echo only-three");
  ASSERT_TRUE(devctl_->WaitFor("shell_output FLEETAP-3 uuid=one-1", 15s)) << devctl_->Out();
  devctl_->Send("shell * all-1 echo everyone");
  for (const char* serial : kSerials) {
    EXPECT_TRUE(devctl_->WaitFor(std::string("shell_output ") + serial + " uuid=all-1", 15s))
        << devctl_->Out();
  }
  EXPECT_EQ(Count(devctl_->Out(), "uuid=one-1"), 1u) << devctl_->Out();
  EXPECT_EQ(Count(devctl_->Out(), "shell_output FLEETAP-1 uuid=one-1"), 0u);

  // SIGTERM: every device unsubscribes and closes with 1000, the process
  // ends in order and soon.
  const auto t0 = std::chrono::steady_clock::now();
  fleet_->Signal(SIGTERM);
  EXPECT_EQ(fleet_->Wait(15s), 0) << fleet_->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (const char* serial : kSerials) {
    EXPECT_TRUE(devctl_->WaitFor(std::string("closed ") + serial + " code=1000", 5s)) << devctl_->Out();
    EXPECT_EQ(Lines("unsubscribed", serial), 1u) << serial << "\n" << devctl_->Out();
  }
  EXPECT_NE(fleet_->Err().find(
                "Fleet: 3 devices: 0 connected, 0 connecting, 0 enrolling, 0 backing off, 3 stopped"),
            std::string::npos)
      << fleet_->Err();
}

TEST_F(FleetTest, OneDeviceDropsAndComesBackOrStopsAloneWhileTheOthersStayUp) {
  StartFleet();
  WaitAllConnected();

  // A dropped session: that device alone backs off and reconnects.
  devctl_->Send("drop FLEETAP-1");
  ASSERT_TRUE(devctl_->WaitFor("dropped FLEETAP-1", 10s)) << devctl_->Out();
  for (int i = 0; i < 150 && Lines("subscribed", "FLEETAP-1") < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Lines("subscribed", "FLEETAP-1"), 2u) << devctl_->Out();
  EXPECT_EQ(Lines("subscribed", "FLEETAP-2"), 1u) << devctl_->Out();
  EXPECT_EQ(Lines("subscribed", "FLEETAP-3"), 1u) << devctl_->Out();

  // Two more failed runs end that device (three in its life, as for the
  // single agent); the fleet goes on with the others.
  for (size_t n = 2; n <= 3; ++n) {
    devctl_->Send("drop FLEETAP-1");
    for (int i = 0; i < 150 && Lines("dropped", "FLEETAP-1") < n; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Lines("dropped", "FLEETAP-1"), n) << devctl_->Out();
    if (n == 2) {
      for (int i = 0; i < 150 && Lines("subscribed", "FLEETAP-1") < 3; ++i)
        std::this_thread::sleep_for(100ms);
      ASSERT_EQ(Lines("subscribed", "FLEETAP-1"), 3u) << devctl_->Out();
    }
  }
  ASSERT_TRUE(fleet_->WaitFor("1 stopped", 20s, true)) << fleet_->Err();
  EXPECT_NE(fleet_->Err().find(
                "Fleet: 3 devices: 2 connected, 0 connecting, 0 enrolling, 0 backing off, 1 stopped"),
            std::string::npos)
      << fleet_->Err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Lines("subscribed", "FLEETAP-1"), 3u) << "a stopped device came back\n" << devctl_->Out();
  for (const char* serial : {"FLEETAP-2", "FLEETAP-3"}) {
    EXPECT_EQ(Lines("dropped", serial) + Lines("closed", serial) + Lines("disconnected", serial), 0u)
        << serial << "\n"
        << devctl_->Out();
  }
  EXPECT_EQ(fleet_->Out(), "") << "quiet devices printed their lines";

  fleet_->Signal(SIGTERM);
  EXPECT_EQ(fleet_->Wait(15s), 0) << fleet_->Err();
  for (const char* serial : {"FLEETAP-2", "FLEETAP-3"}) {
    EXPECT_TRUE(devctl_->WaitFor(std::string("closed ") + serial + " code=1000", 5s)) << devctl_->Out();
  }
}

// The controller refuses one device's certificate: that device alone
// enrols afresh and comes back; the others keep their certificates and
// their sessions.
TEST_F(FleetTest, ARefusedCertificateMakesOnlyItsOwnDeviceEnrolAgain) {
  StartFleet();
  WaitAllConnected();
  auto certSerial = [this](const char* device) {
    auto info = strandel::certmgr::InspectCertificatePem(ReadFile(certs_ + "/" + device + "/cert.pem"));
    return info ? info->serial : std::string();
  };
  std::vector<std::string> before;
  for (const char* serial : kSerials) before.push_back(certSerial(serial));
  ASSERT_FALSE(before[1].empty());

  devctl_->Send("revoke " + before[1]);
  ASSERT_TRUE(devctl_->WaitFor("revoked " + before[1], 5s)) << devctl_->Out();
  devctl_->Send("drop FLEETAP-2");
  ASSERT_TRUE(devctl_->WaitFor("TLS: refused the revoked client certificate serial " + before[1], 15s, true))
      << devctl_->Err();
  for (int i = 0; i < 300 && Lines("subscribed", "FLEETAP-2") < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Lines("subscribed", "FLEETAP-2"), 2u) << devctl_->Out();

  EXPECT_NE(certSerial("FLEETAP-2"), before[1]) << "the refused device kept its certificate";
  EXPECT_EQ(certSerial("FLEETAP-1"), before[0]) << "another device enrolled again";
  EXPECT_EQ(certSerial("FLEETAP-3"), before[2]) << "another device enrolled again";
  for (const char* serial : {"FLEETAP-1", "FLEETAP-3"}) {
    EXPECT_EQ(Lines("subscribed", serial), 1u) << serial << "\n" << devctl_->Out();
    EXPECT_EQ(Lines("dropped", serial) + Lines("closed", serial) + Lines("disconnected", serial), 0u)
        << serial << "\n"
        << devctl_->Out();
  }
}

TEST_F(FleetTest, AFleetThatCannotBeBuiltDoesNotStart) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-fleet-verbose", "FLEETAP-9"},
       "-fleet-verbose FLEETAP-9 names no device (serials FLEETAP-1 to FLEETAP-3)"},
      {{"-fleet-rate", "0"}, "invalid value \"0\" for -fleet-rate"},
      {{"-fleet-first", "0"}, "invalid value \"0\" for -fleet-first"},
      {{"-fleet-first", "999999"},
       "invalid value \"999999\" for -fleet-first: with -fleet 3 the last device"},
      // A later shard of the fleet: its own numbers, not the first shard's.
      {{"-fleet-first", "11", "-fleet-verbose", "FLEETAP-1"},
       "-fleet-verbose FLEETAP-1 names no device (serials FLEETAP-11 to FLEETAP-13)"},
  };
  for (const auto& c : cases) {
    StartFleet(c.args);
    EXPECT_EQ(fleet_->Wait(10s), 2) << fleet_->Err();
    EXPECT_NE(fleet_->Err().find(c.error), std::string::npos) << fleet_->Err();
    EXPECT_FALSE(std::filesystem::exists(certs_ + "/FLEETAP-1")) << "a device started";
  }
  fleet_.reset();
}

}  // namespace

#endif  // DEVCTL_BIN
