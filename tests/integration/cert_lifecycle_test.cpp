// The client certificate's whole life with the real binary against the
// local controller issuing short-lived certificates: first enrolment into an
// empty store, renewal before expiry during a session, recovery from an
// expired and from a revoked certificate, a clock that is not set, and the
// operator's status view at each stage.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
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

constexpr char kCertSerial[] = "aa:bb:cc:00:11:22";

class CertLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.Add("uci", "exit 1"); }

  // devctl on a free port, with standard input open for control commands.
  void StartController(const std::vector<std::string>& extra = {}) {
    devctl_ = strandel::itest::StartDevctl(work_.Join("devctl"), work_.Path(), extra);
    port_ = strandel::itest::DevctlPort(*devctl_);
    ASSERT_GT(port_, 0) << devctl_->Err();
  }

  // The agent with an empty configuration apart from the controller: EST
  // goes to "127.0.0.1:PORT" (the host may carry a port), the session to
  // the endpoint on the configured port.
  void StartAgent(const std::vector<std::string>& extraEnv = {}) {
    const std::string port = std::to_string(port_);
    work_.Write("wss_config.json",
                R"({"ap":{"serial_number":")" + std::string(kCertSerial) +
                    R"(","mac_address":"aa:bb:cc:00:11:22","model":"TestAP","device_type":"access_point"},)"
                    R"("connection":{"host":"127.0.0.1:)" +
                    port + R"(","endpoints":["127.0.0.1"],"port":)" + port +
                    R"(,"path":"/cable"},"monitoring":{"websocket_keepalive_interval":60}})");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    std::vector<std::string> env{"PATH=" + tools_.Dir() + ":/usr/bin:/bin",
                                 "STRANDEL_DEVICE_ROOT=" + root_.Path(), "STRANDEL_TEST_TIME_SCALE=0.01"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", work_.Join("wss_config.json"), "-cert-dir",
                                 certDir_, "-serial", kCertSerial, "-mac", kCertSerial, "-model", "TestAP",
                                 "-device-type", "access_point"},
        work_.Path(), env, false);
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(15s), 0) << agent_->Err();
    Secrets();
  }

  // The agent's key is a secret of the test: no output may show it.
  void Secrets() {
    if (std::filesystem::exists(certDir_ + "/key.pem")) {
      strandel::itest::Secrets().AddPrivateKeyFile(certDir_ + "/key.pem");
    }
  }

  strandel::certmgr::CertInfo Cert() const {
    auto info = strandel::certmgr::InspectCertificatePem(ReadFile(certDir_ + "/cert.pem"));
    return info ? *info : strandel::certmgr::CertInfo{};
  }

  // `strandel -status` (and `-json`) as an operator runs it.
  std::pair<int, std::string> Status(bool json = false) {
    std::vector<std::string> argv{STRANDEL_BIN, "-status"};
    if (json) argv.push_back("-json");
    Proc p(argv, work_.Path(), {"STRANDEL_DEVICE_ROOT=" + root_.Path()}, false);
    const int rc = p.Wait(10s);
    return {rc, p.Out() + p.Err()};
  }

  strandel::json::Object StatusJson() {
    auto [rc, out] = Status(true);
    auto v = strandel::json::Parse(out);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << "status is not JSON: " << out;
      return {};
    }
    return v->as_object();
  }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  const std::string certDir_ = work_.Join("certs");
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
};

const std::string kConnected = "✅ Connected to 127.0.0.1! MAC: aa:bb:cc:00:11:22, Model: TestAP";

TEST_F(CertLifecycleTest, FirstBootEnrolsThenRenewsBeforeExpiryWithoutDroppingTheSession) {
  // Renewal is due two thirds into the 30 s, within the next 5 s.
  StartController({"--cert-lifetime", "30s"});
  ASSERT_FALSE(std::filesystem::exists(certDir_));
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor("SUCCESS: EST registration complete!", 30s, true)) << agent_->Err();
  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out();
  Secrets();
  const auto first = Cert();
  EXPECT_EQ(first.notAfter - first.notBefore, 30);
  const std::string firstKey = ReadFile(certDir_ + "/key.pem");

  // The operator's view while the session is up.
  auto [rc, text] = Status();
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Controller:   127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Session:      up since "), std::string::npos) << text;
  EXPECT_NE(text.find("  Serial:     " + first.serial), std::string::npos) << text;
  EXPECT_NE(text.find("strandel 1.0.34 (pid "), std::string::npos) << text;

  ASSERT_TRUE(agent_->WaitFor("✅ Client certificate renewed: serial ", 40s)) << agent_->Out();
  Secrets();
  EXPECT_TRUE(devctl_->WaitFor("renewal 1: ", 5s)) << devctl_->Out();
  EXPECT_NE(devctl_->Err().find("EST simplereenroll: renewal 1: "), std::string::npos) << devctl_->Err();
  const auto second = Cert();
  EXPECT_NE(second.serial, first.serial);
  EXPECT_EQ(second.subject, first.subject);
  EXPECT_NE(ReadFile(certDir_ + "/key.pem"), firstKey);
  // Renewed at or after two thirds of the first certificate's life, before
  // its end.
  EXPECT_GE(second.notBefore, first.notBefore + 20);
  EXPECT_LT(second.notBefore, first.notAfter);

  // The session stayed up throughout.
  const std::string out = agent_->Out();
  EXPECT_EQ(Count(out, kConnected), 1u) << out;
  EXPECT_EQ(out.find("Connection lost"), std::string::npos) << out;
  EXPECT_EQ(Count(devctl_->Out(), "renewal "), 1u);

  auto status = StatusJson();
  ASSERT_TRUE(status.contains("certificate"));
  EXPECT_EQ(status["certificate"].as_object()["serial"], strandel::json::Value(second.serial));
  EXPECT_EQ(status["session_up"], strandel::json::Value(true));
  EXPECT_EQ(status["running"], strandel::json::Value(true));
  EXPECT_EQ(status["controller_host"], strandel::json::Value("127.0.0.1"));
  StopAgent();

  // After an orderly stop no agent runs.
  auto [rcAfter, textAfter] = Status();
  EXPECT_EQ(rcAfter, 1);
  EXPECT_NE(textAfter.find("strandel is not running"), std::string::npos) << textAfter;
}

TEST_F(CertLifecycleTest, ExpiredCertificateIsReplacedBeforeTheRun) {
  StartController({"--cert-lifetime", "3s"});
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out();
  StopAgent();
  const auto old = Cert();
  devctl_.reset();
  // Past its end (with a second's margin for the clock's granularity).
  while (static_cast<int64_t>(::time(nullptr)) <= old.notAfter + 1) std::this_thread::sleep_for(200ms);

  StartController();  // same CA, certificates for a year again
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out() << agent_->Err();
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("Client certificate in " + certDir_ + " expired at " +
                     strandel::certmgr::FormatUtc(old.notAfter) + "; enrolling afresh"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("SUCCESS: EST registration complete!"), std::string::npos) << err;
  const auto fresh = Cert();
  EXPECT_NE(fresh.serial, old.serial);
  EXPECT_GT(fresh.notAfter, static_cast<int64_t>(::time(nullptr)) + 86400);
  StopAgent();
}

TEST_F(CertLifecycleTest, RevokedCertificateIsRejectedThenReplaced) {
  StartController();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out();
  Secrets();
  const auto old = Cert();
  ASSERT_FALSE(old.serial.empty());

  // The controller revokes the certificate and drops the session: the
  // reconnect is refused in the TLS handshake, and the run after it enrols
  // afresh.
  devctl_->Send("revoke " + old.serial);
  ASSERT_TRUE(devctl_->WaitFor("revoked " + old.serial, 5s)) << devctl_->Out();
  devctl_->Send("drop *");
  ASSERT_TRUE(agent_->WaitFor("Every controller host refused the client certificate", 30s)) << agent_->Out();
  EXPECT_TRUE(devctl_->WaitFor("TLS: refused the revoked client certificate serial " + old.serial, 5s, true))
      << devctl_->Err();

  // The status file has the refusal as its last error by now.
  auto status = StatusJson();
  EXPECT_EQ(status["session_up"], strandel::json::Value(false));
  ASSERT_TRUE(status.contains("last_error"));
  EXPECT_NE(std::string(status["last_error"].as_string()).find("revoked"), std::string::npos)
      << strandel::json::Write(status);

  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s, false, 2)) << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("The controller rejected the client certificate on every host ("), std::string::npos)
      << out;
  EXPECT_NE(out.find("✅ Certificate registration successful!"), std::string::npos) << out;
  Secrets();
  const auto fresh = Cert();
  EXPECT_NE(fresh.serial, old.serial);
  StopAgent();
}

TEST_F(CertLifecycleTest, ClockBehindKeepsTheCertificate) {
  StartController();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out();
  StopAgent();
  const std::string cert = ReadFile(certDir_ + "/cert.pem");

  struct Case {
    const char* name;
    const char* offset;  // seconds added to the agent's clock
    std::string line;
  };
  const Case cases[] = {
      // Before the build of the binary: the clock is not set at all.
      {"years back", "-157680000", "not set yet, so the certificate's dates are not judged and it is kept"},
      // Plausible, but before the certificate's start.
      {"an hour back", "-3600", "but the clock reads "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgent({std::string("STRANDEL_TEST_CLOCK_OFFSET=") + c.offset});
    ASSERT_TRUE(agent_->WaitFor(kConnected, 30s)) << agent_->Out() << agent_->Err();
    const std::string err = agent_->Err();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("Found existing EST client certificates in " + certDir_), std::string::npos) << err;
    EXPECT_EQ(err.find("starting EST registration"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(certDir_ + "/cert.pem"), cert);
    auto [rc, text] = Status();
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("Session:      up since "), std::string::npos) << text;
    StopAgent();
  }
}

}  // namespace

#endif  // DEVCTL_BIN
