// Renewal and refusal of the client certificate in the real binary against
// the local controller, where they went wrong: a clock ahead of the CA's
// (every renewal leaves the certificate due again), a session on a
// failover host while the configured one is down, and a fleet in which one
// device's certificate is refused while another just loses its session.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "certmgr/certmgr.h"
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

constexpr char kSerial[] = "aa:bb:cc:00:33:44";

class CertRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("uci", "exit 1");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
  }

  void TearDown() override {
    for (const auto& dir : {certDir_, certDir_ + "/RJ-1", certDir_ + "/RJ-2"}) {
      if (std::filesystem::exists(dir + "/key.pem"))
        strandel::itest::Secrets().AddPrivateKeyFile(dir + "/key.pem");
    }
  }

  void StartController(const std::vector<std::string>& extra = {}) {
    devctl_ = strandel::itest::StartDevctl(work_.Join("devctl"), work_.Path(), extra);
    port_ = strandel::itest::DevctlPort(*devctl_);
    ASSERT_GT(port_, 0) << devctl_->Err();
  }

  // EST goes to the configured host (which carries devctl's port), the
  // session to the endpoints on that port.
  void WriteConfig(const std::string& host, const std::string& endpoints,
                   const std::string& serial = kSerial) {
    const std::string port = std::to_string(port_);
    work_.Write("wss_config.json",
                R"({"ap":{"serial_number":")" + serial +
                    R"(","mac_address":"aa:bb:cc:00:33:44","model":"TestAP","device_type":"access_point"},)"
                    R"("connection":{"host":")" +
                    host + ":" + port + R"(","endpoints":)" + endpoints + R"(,"port":)" + port +
                    R"(,"path":"/cable"},"monitoring":{"websocket_keepalive_interval":60}})");
  }

  std::unique_ptr<Proc> Agent(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{STRANDEL_BIN, "-config", work_.Join("wss_config.json"), "-cert-dir",
                                  certDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=" + tools_.Dir() + ":/usr/bin:/bin",
                                 "STRANDEL_DEVICE_ROOT=" + root_.Path(), "STRANDEL_TEST_TIME_SCALE=0.01"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<Proc>(argv, work_.Path(), env, false);
  }

  std::unique_ptr<Proc> SingleAgent(const std::vector<std::string>& extraEnv = {}) {
    return Agent({"-serial", kSerial, "-mac", kSerial, "-model", "TestAP", "-device-type", "access_point"},
                 extraEnv);
  }

  strandel::certmgr::CertInfo Cert(const std::string& dir) const {
    auto info = strandel::certmgr::InspectCertificatePem(ReadFile(dir + "/cert.pem"));
    return info ? *info : strandel::certmgr::CertInfo{};
  }

  // devctl's transcript lines about one device that start with `what`.
  size_t Lines(const std::string& what, const std::string& serial) const {
    return strandel::itest::DeviceLines(devctl_->Out(), what, serial);
  }

  bool WaitLines(const std::string& what, const std::string& serial, size_t n,
                 std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + strandel::testing::Deadline(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Lines(what, serial) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  const std::string certDir_ = work_.Join("certs");
  std::unique_ptr<Proc> devctl_;
  int port_ = 0;
};

const std::string kRenewalConnected = "✅ Connected to 127.0.0.1! MAC: aa:bb:cc:00:33:44, Model: TestAP";

TEST_F(CertRenewalTest, ARenewalThatLeavesTheCertificateDueBacksOffAndSaysWhyOnce) {
  // Hour-long certificates and a device clock 55 minutes ahead of the CA's:
  // every certificate the CA issues is past its renewal time on the device
  // (40 to 50 minutes in) yet not expired.
  StartController({"--cert-lifetime", "1h"});
  WriteConfig("127.0.0.1", R"(["127.0.0.1"])");
  auto agent = SingleAgent({"STRANDEL_TEST_CLOCK_OFFSET=3300"});
  ASSERT_TRUE(agent->WaitFor(kRenewalConnected, 30s)) << agent->Out() << agent->Err();
  ASSERT_TRUE(agent->WaitFor("⏳ The renewed certificate is due for renewal at once: the clock reads ", 30s))
      << agent->Out();
  EXPECT_TRUE(
      agent->WaitFor("⚠️  Certificate renewal failed (attempt 1): the new certificate (serial ", 5s))
      << agent->Out();
  // The back-off is minutes (5 m, seconds here at the test's time scale),
  // so a second renewal comes, but not hundreds.
  ASSERT_TRUE(devctl_->WaitFor("renewal 2: ", 20s)) << devctl_->Out();
  std::this_thread::sleep_for(1500ms);
  const std::string out = agent->Out();
  EXPECT_LE(Count(devctl_->Out(), "renewal "), 3u) << devctl_->Out();
  EXPECT_NE(out.find("(attempt 1): the new certificate (serial "), std::string::npos) << out;
  EXPECT_NE(out.find("is due for renewal already; retrying in 5m"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "⏳ The renewed certificate is due for renewal at once"), 1u) << out;
  EXPECT_NE(out.find("runs ahead of"), std::string::npos) << out;
  // The session was never in question.
  EXPECT_EQ(Count(out, kRenewalConnected), 1u) << out;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Err();
}

TEST_F(CertRenewalTest, RenewalGoesThroughTheHostTheSessionReached) {
  // A store enrolled earlier with an hour-long certificate, and the device
  // clock 55 minutes ahead, so it is due at once; the controller issues
  // year-long ones by now, so the renewal leaves nothing due.
  StartController({"--cert-lifetime", "1h"});
  auto enrolled = strandel::certmgr::New("127.0.0.1:" + std::to_string(port_), certDir_)
                      .Register(kSerial, kSerial, "TestAP", "");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().Message();
  const auto old = Cert(certDir_);
  ASSERT_FALSE(old.serial.empty());
  devctl_.reset();
  StartController();
  // The configured host (127.0.0.2: nothing listens there) is down; the
  // session ends up on 127.0.0.1.
  WriteConfig("127.0.0.2", R"(["127.0.0.2","127.0.0.1"])");
  auto agent = SingleAgent({"STRANDEL_TEST_CLOCK_OFFSET=3300"});
  ASSERT_TRUE(agent->WaitFor(kRenewalConnected, 30s)) << agent->Out() << agent->Err();
  ASSERT_TRUE(agent->WaitFor("✅ Client certificate renewed: serial ", 30s)) << agent->Out();
  EXPECT_TRUE(devctl_->WaitFor("renewal 1: ", 5s)) << devctl_->Out();
  const std::string out = agent->Out();
  EXPECT_EQ(out.find("Certificate renewal failed"), std::string::npos) << out;
  EXPECT_NE(Cert(certDir_).serial, old.serial);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Err();
}

TEST_F(CertRenewalTest, InAFleetOnlyTheDeviceWhoseCertificateWasRefusedEnrolsAgain) {
  StartController();
  WriteConfig("127.0.0.1", R"(["127.0.0.1"])", "RJ");
  auto fleet = Agent({"-fleet", "2", "-fleet-rate", "50"});
  ASSERT_TRUE(fleet->WaitFor("Fleet: all 2 devices connected after", 60s, true)) << fleet->Err();
  ASSERT_TRUE(WaitLines("subscribed", "RJ-1", 1, 10s)) << devctl_->Out();
  ASSERT_TRUE(WaitLines("subscribed", "RJ-2", 1, 10s)) << devctl_->Out();
  const auto one = Cert(certDir_ + "/RJ-1");
  const std::string twoCert = ReadFile(certDir_ + "/RJ-2/cert.pem");
  ASSERT_FALSE(one.serial.empty());

  // Device 1's certificate is revoked and both lose their sessions a
  // moment apart: device 2's next run falls between device 1's refusal and
  // device 1's enrolment.
  devctl_->Send("revoke " + one.serial);
  ASSERT_TRUE(devctl_->WaitFor("revoked " + one.serial, 5s)) << devctl_->Out();
  devctl_->Send("drop RJ-1");
  std::this_thread::sleep_for(300ms);
  devctl_->Send("drop RJ-2");
  ASSERT_TRUE(devctl_->WaitFor("TLS: refused the revoked client certificate serial " + one.serial, 20s, true))
      << devctl_->Err();
  ASSERT_TRUE(WaitLines("subscribed", "RJ-2", 2, 30s)) << devctl_->Out();
  ASSERT_TRUE(WaitLines("subscribed", "RJ-1", 2, 30s)) << devctl_->Out();

  // Device 1 enrolled afresh, device 2 kept its certificate.
  EXPECT_NE(Cert(certDir_ + "/RJ-1").serial, one.serial);
  EXPECT_EQ(ReadFile(certDir_ + "/RJ-2/cert.pem"), twoCert);
  EXPECT_EQ(Lines("subscribed", "RJ-2"), 2u) << devctl_->Out();

  fleet->Signal(SIGTERM);
  EXPECT_EQ(fleet->Wait(15s), 0) << fleet->Err();
}

}  // namespace

#endif  // DEVCTL_BIN
