// The real agent against the local controller (devctl): connection,
// subscription, faults on the controller side and orderly shutdown, seen
// through the agent's log lines and exit status and through what devctl
// printed about the frames it received. Long fixed waits are shortened with
// STRANDEL_TEST_TIME_SCALE.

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

#include "harness.h"
#include "testutil/testutil.h"

extern char** environ;

namespace {

using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#ifdef DEVCTL_BIN

using strandel::itest::Count;
using strandel::itest::Proc;

using strandel::itest::Shell;

class SessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "ABC123";

  // Starts devctl with extra options and returns its port.
  void StartController(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{DEVCTL_BIN,  "--state-dir", dir_.Join("devctl"), "--port", "0",
                                  "--ping-ms", "300"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    devctl_ = std::make_unique<Proc>(argv, dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    const std::string out = devctl_->Out();
    const size_t p = out.find("127.0.0.1:") + 10;
    port_ = std::stoi(out.substr(p));
  }

  // A client certificate signed by devctl's CA (or by a CA of its own).
  void MakeCertificates(bool foreignCa = false) {
    const std::string certs = dir_.Join("certs");
    const std::string ca = dir_.Join("devctl/ca.pem");
    const std::string caKey = dir_.Join("devctl/ca-key.pem");
    std::string signer = "-CA " + ca + " -CAkey " + caKey + " -set_serial 7";
    std::string cmd = "mkdir -p " + certs + " && cd " + certs +
                      " && openssl ecparam -name prime256v1 -genkey -noout -out key.pem 2>/dev/null"
                      " && openssl req -new -key key.pem -subj /CN=" +
                      std::string(kSerial) + " -out req.csr";
    if (foreignCa) {
      cmd +=
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
          "other-key.pem"
          " -out other.pem -subj /CN=other -days 2 2>/dev/null";
      signer = "-CA other.pem -CAkey other-key.pem -set_serial 7";
    }
    cmd += " && openssl x509 -req -in req.csr " + signer + " -days 2 -out cert.pem 2>/dev/null && cp " + ca +
           " ca.pem";
    ASSERT_EQ(Shell(cmd), 0);
    strandel::itest::Secrets().AddPrivateKeyFile(certs + "/key.pem");
  }

  // A store whose files exist, for runs that never reach a controller.
  void MakeCertificatesWithoutController() {
    const std::string certs = dir_.Join("certs");
    ASSERT_EQ(
        Shell("mkdir -p " + certs + " && cd " + certs +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
              " -out cert.pem -subj /CN=" +
              std::string(kSerial) + " -days 2 2>/dev/null && cp cert.pem ca.pem"),
        0);
    strandel::itest::Secrets().AddPrivateKeyFile(certs + "/key.pem");
  }

  // `simulation`: the members of the configuration's "simulation" object;
  // `env` replaces inherited variables (a later entry wins over the
  // defaults here).
  void StartAgent(const std::string& connection = "", const std::string& simulation = "",
                  const std::vector<std::string>& env = {}) {
    const std::string conn =
        connection.empty() ? R"("host":"127.0.0.1","port":)" + std::to_string(port_) + R"(,"path":"/cable")"
                           : connection;
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kSerial) +
                   R"(","mac_address":"aa:bb:cc:00:11:22","model":"TestAP","device_type":"access_point"},)"
                   R"("connection":{)" +
                   conn +
                   R"(},)"
                   R"("simulation":{)" +
                   simulation +
                   R"(},)"
                   R"("monitoring":{"websocket_keepalive_interval":60}})");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    std::vector<std::string> allEnv{"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root_.Path()};
    for (const auto& e : env) {
      std::erase_if(
          allEnv, [&](const std::string& d) { return d.substr(0, d.find('=')) == e.substr(0, e.find('=')); });
      allEnv.push_back(e);
    }
    agent_ = std::make_unique<Proc>(
        std::vector<std::string>{STRANDEL_BIN, "-config", dir_.Join("wss_config.json"), "-cert-dir",
                                 dir_.Join("certs"), "-serial", kSerial, "-mac", "aa:bb:cc:00:11:22",
                                 "-model", "TestAP", "-device-type", "access_point"},
        dir_.Path(), allEnv, false);
  }

  // The text between `from` and the next newline of the agent's output,
  // from its n-th occurrence of `from` (0-based); empty when absent.
  std::string LineAfter(const std::string& from, size_t n = 0) const {
    const std::string out = agent_->Out();
    size_t p = out.find(from);
    for (size_t i = 0; i < n && p != std::string::npos; ++i) p = out.find(from, p + from.size());
    if (p == std::string::npos) return "";
    p += from.size();
    return out.substr(p, out.find('\n', p) - p);
  }

  std::string Connected() const { return "✅ Connected to 127.0.0.1! MAC: aa:bb:cc:00:11:22, Model: TestAP"; }

  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
};

TEST_F(SessionTest, SubscribesWithExactFrameAndShutsDownInOrderOnSigterm) {
  StartController();
  MakeCertificates();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(Connected())) << agent_->Out() << agent_->Err();
  const std::string identifier = R"({\"channel\":\"InfraCommandChannel\",\"device_id\":\"ABC123\"})";
  EXPECT_TRUE(
      devctl_->WaitFor("frame ABC123 << {\"identifier\":\"" + identifier + "\",\"command\":\"subscribe\"}\n"))
      << devctl_->Out();
  // The confirmation reaches the agent after devctl has printed the
  // subscribe frame.
  EXPECT_TRUE(agent_->WaitFor("[ABC123] ✅ Subscription confirmed!")) << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("[ABC123] Using client certificate for mTLS"), std::string::npos);
  EXPECT_NE(out.find("[ABC123] 📨 Received welcome message"), std::string::npos);
  // Server pings are not logged.
  ASSERT_TRUE(devctl_->WaitFor("connected "));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(agent_->Out().find("Received: ping"), std::string::npos);

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
  EXPECT_TRUE(devctl_->WaitFor("closed ABC123 code=1000 reason=\"shutdown\"")) << devctl_->Out();
  const std::string seen = devctl_->Out();
  const size_t unsub = seen.find("\"command\":\"unsubscribe\"}");
  ASSERT_NE(unsub, std::string::npos) << seen;
  EXPECT_LT(unsub, seen.find("closed ABC123 code=1000"));
  EXPECT_NE(agent_->Out().find("Shutting down..."), std::string::npos);
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("Starting Strandel for access_point ABC123 (TestAP)"), std::string::npos) << err;
  EXPECT_NE(err.find("Client stopped"), std::string::npos) << err;
}

TEST_F(SessionTest, ForeignClientCertificateIsRefusedThenSigtermDuringBackoffExitsZero) {
  StartController();
  MakeCertificates(/*foreignCa=*/true);
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor("Waiting 60 seconds before next attempt...", 15s, true)) << agent_->Err();
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("⚠️  Connect to 127.0.0.1 failed: dial: "), std::string::npos) << out;
  EXPECT_NE(agent_->Err().find("Client error (attempt 1/3): connect: all 1 endpoint(s) failed: dial: "),
            std::string::npos);
  EXPECT_EQ(devctl_->Out().find("subscribed"), std::string::npos);
  // The scaled back-off is 600 ms; the signal lands inside it or in the
  // next attempt's dial, and both end with status 0.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
}

TEST_F(SessionTest, MissingWelcomeEndsTheRunAndClosesWithShutdown) {
  StartController({"--no-welcome"});
  MakeCertificates();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor("Client error (attempt 1/3): wait for welcome: welcome message timeout (15s)",
                              15s, true))
      << agent_->Err();
  EXPECT_TRUE(devctl_->WaitFor("closed ABC123 code=1000 reason=\"shutdown\"") ||
              devctl_->Out().find("code=1000 reason=\"shutdown\"") != std::string::npos)
      << devctl_->Out();
}

TEST_F(SessionTest, RejectedSubscriptionTimesOut) {
  StartController({"--reject"});
  MakeCertificates();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor("subscribe: subscription confirmation timeout (120s)", 15s, true))
      << agent_->Err();
  EXPECT_NE(agent_->Out().find("[ABC123] ❌ Subscription rejected!"), std::string::npos);
  EXPECT_NE(agent_->Out().find("❌ Subscription timeout after"), std::string::npos);
}

TEST_F(SessionTest, ServerCommandBeforeConfirmationIsBlockedWithoutItsData) {
  StartController(
      {"--command-before-confirm", R"({"type":"run_shell_command","data":{"command":"echo s3cr3t"}})"});
  strandel::itest::Secrets().Add("s3cr3t", "data of a blocked command");
  MakeCertificates();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(Connected())) << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_NE(
      out.find("Blocked incoming server command because subscription is not confirmed: run_shell_command\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
}

TEST_F(SessionTest, ServerCloseCodesDecideTheReadErrorLine) {
  struct Case {
    const char* code;
    bool logged;
  };
  for (const Case c : {Case{"1000", false}, Case{"4001", true}}) {
    SCOPED_TRACE(c.code);
    StartController({"--close-after-confirm", c.code});
    MakeCertificates();
    StartAgent();
    ASSERT_TRUE(agent_->WaitFor("Client error (attempt 1/3): connection lost", 15s, true)) << agent_->Err();
    const std::string out = agent_->Out();
    EXPECT_NE(out.find("🔌 Connection lost — returning so the manager can reconnect"), std::string::npos);
    const bool logged =
        out.find("❌ Read error: websocket: close " + std::string(c.code)) != std::string::npos;
    EXPECT_EQ(logged, c.logged) << out;
    EXPECT_EQ(out.find("❌ Read error"),
              c.logged ? out.find("❌ Read error: websocket: close") : std::string::npos);
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    devctl_.reset();
  }
}

TEST_F(SessionTest, RetriesUpgradeAnswered502ThenConnects) {
  StartController({"--upgrade-fail", "2"});
  MakeCertificates();
  StartAgent();
  ASSERT_TRUE(agent_->WaitFor(Connected())) << agent_->Out();
  const std::string out = agent_->Out();
  const size_t first = out.find("⏳ Rails is reloading (502), retrying in 2s (attempt 1/5)");
  const size_t second = out.find("⏳ Rails is reloading (502), retrying in 4s (attempt 2/5)");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_EQ(out.find("attempt 3/5"), std::string::npos);
}

TEST_F(SessionTest, Status403MovesOnToTheNextHost) {
  StartController({"--upgrade-fail", "1", "--upgrade-status", "403"});
  MakeCertificates();
  // Both names reach devctl; whichever is tried first gets the 403.
  StartAgent(R"("host":"127.0.0.1","endpoints":["127.0.0.1","localhost"],"port":)" + std::to_string(port_) +
             R"(,"path":"/cable")");
  ASSERT_TRUE(agent_->WaitFor("✅ Connected to ")) << agent_->Out();
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("failed: dial failed with HTTP 403: websocket: bad handshake"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Rails is reloading"), std::string::npos);
}

TEST_F(SessionTest, HostRefusingTcpIsSkipped) {
  StartController();
  MakeCertificates();
  // 127.0.0.2 is loopback too but nothing listens there.
  StartAgent(R"("host":"127.0.0.1","endpoints":["127.0.0.2","127.0.0.1"],"port":)" + std::to_string(port_) +
             R"(,"path":"/cable")");
  ASSERT_TRUE(agent_->WaitFor(Connected())) << agent_->Out();
  const std::string out = agent_->Out();
  // The endpoint order is shuffled per process: when the dead host came
  // first it is named in one warning and skipped.
  const size_t warn = out.find("⚠️  Connect to ");
  if (warn != std::string::npos) {
    EXPECT_NE(out.find("⚠️  Connect to 127.0.0.2 failed: dial: dial tcp 127.0.0.2:"), std::string::npos)
        << out;
    EXPECT_LT(warn, out.find("✅ Connected"));
  }
}

TEST_F(SessionTest, EmptyCertificateFilesAreAPartialStoreThatIsEnrolledAgain) {
  StartController();
  // All three files exist, but the key and certificate are empty: the agent
  // must not go on to connect without a usable pair, it enrols again.
  const std::string certs = dir_.Join("certs");
  ASSERT_EQ(Shell("mkdir -p " + certs + " && : > " + certs + "/cert.pem && : > " + certs + "/key.pem && cp " +
                  dir_.Join("devctl/ca.pem") + " " + certs + "/ca.pem"),
            0);
  StartAgent();
  // EST goes to the host on port 443, where nothing listens here.
  ASSERT_TRUE(
      agent_->WaitFor("Client error (attempt 1/3): register certificates: certificate registration failed: "
                      "retrieve CA certificate: send request: ",
                      15s, true))
      << agent_->Err() << agent_->Out();
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("Certificate store in " + certs + " is partial: key.pem does not parse"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Certificates missing in " + certs + " — starting EST registration with 127.0.0.1..."),
            std::string::npos)
      << err;
  const std::string out = agent_->Out();
  EXPECT_NE(
      out.find("[ABC123] ⚠️  Certificate store in " + certs + " is partial: key.pem does not parse"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("Connecting to"), std::string::npos) << out;
  EXPECT_EQ(devctl_->Out().find("refused"), std::string::npos) << devctl_->Out();
  // The failed enrolments left the store as they found it.
  EXPECT_EQ(dir_.Read("certs/key.pem"), "");
  EXPECT_EQ(dir_.Read("certs/cert.pem"), "");
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

TEST_F(SessionTest, SigtermDuringTheBackOffEndsWithStatusZero) {
  // Certificates in place, but nothing listens on the port: every run fails
  // at once. A tenth of the time makes the back-off 6 s, ample to land in.
  MakeCertificatesWithoutController();
  StartAgent(R"("host":"127.0.0.1","port":1,"path":"/cable")", "", {"STRANDEL_TEST_TIME_SCALE=0.1"});
  ASSERT_TRUE(agent_->WaitFor("Waiting 60 seconds before next attempt...", 15s, true)) << agent_->Err();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(5s), 0) << agent_->Err();
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("Client error (attempt 1/3): connect: all 1 endpoint(s) failed: dial: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Shutdown signal received"), std::string::npos) << err;
  EXPECT_NE(err.find("Context cancelled during backoff, aborting retries"), std::string::npos) << err;
  EXPECT_EQ(err.find("attempt 2/3"), std::string::npos) << err;
  EXPECT_EQ(Count(agent_->Out(), "Connecting to wss://"), 1u) << agent_->Out();
}

TEST_F(SessionTest, AdmissionGateAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // devctl --admission values
    bool trustController;              // the controller's CA among the system roots
    size_t checks;                     // admission requests devctl sees
    size_t deferrals;                  // "deferred admission" lines
    int minWait, maxWait;              // seconds named in each deferral line
    std::string alsoLogged;
  };
  const Case cases[] = {
      {"deferred with a hint, then admitted with status 500",
       {R"(200:{"admit":false,"retry_after":2})", R"(500:{"admit":true})"},
       true,
       2,
       1,
       2,
       4,
       ""},
      {"deferred without a hint",
       {R"(200:{"admit":false})", R"(200:{"admit":true})"},
       true,
       2,
       1,
       10,
       20,
       ""},
      {"an HTML page admits at once", {"200:<html><body>gate</body></html>"}, true, 1, 0, 0, 0, ""},
      {"thirty deferrals, then connecting anyway",
       {R"(200:{"admit":false,"retry_after":1})"},
       true,
       30,
       30,
       1,
       2,
       "[ABC123] Admission max waits reached — connecting anyway (fail-open)\n"},
      {"unverifiable gate fails open",
       {R"(200:{"admit":false})"},
       false,
       0,
       0,
       0,
       0,
       "[ABC123] Admission check failing open (Get \"https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    for (const auto& a : c.answers) extra.insert(extra.end(), {"--admission", a});
    StartController(extra);
    MakeCertificates();
    // The gate is asked at the configured host, which carries the port
    // here; the session goes to the endpoint list. The proxy variables do
    // not touch a loopback gate nor the session.
    std::vector<std::string> env{"HTTPS_PROXY=http://127.0.0.1:1", "NO_PROXY="};
    if (c.trustController) env.push_back("SSL_CERT_FILE=" + dir_.Join("devctl/ca.pem"));
    StartAgent(R"("host":"127.0.0.1:)" + std::to_string(port_) + R"(","endpoints":["127.0.0.1"],"port":)" +
                   std::to_string(port_) + R"(,"path":"/cable")",
               R"("honor_admission_gate":true)", env);
    ASSERT_TRUE(agent_->WaitFor(Connected(), 20s)) << agent_->Out() << agent_->Err();
    const std::string out = agent_->Out();
    EXPECT_EQ(Count(devctl_->Out(), "admission "), c.checks) << devctl_->Out();
    EXPECT_EQ(Count(out, "⏸️  Controller deferred admission; waiting "), c.deferrals) << out;
    for (size_t i = 0; i < c.deferrals; ++i) {
      const std::string line = LineAfter("⏸️  Controller deferred admission; waiting ", i);
      const int secs = std::atoi(line.c_str());
      EXPECT_GE(secs, c.minWait) << line;
      EXPECT_LE(secs, c.maxWait) << line;
      EXPECT_NE(line.find("s before recheck (" + std::to_string(i + 1) + "/30)"), std::string::npos) << line;
    }
    if (!c.alsoLogged.empty()) {
      EXPECT_NE(out.find(c.alsoLogged), std::string::npos) << out;
      EXPECT_LT(out.find(c.alsoLogged), out.find("Connecting to wss://127.0.0.1:"));
    }
    if (c.trustController) {
      EXPECT_EQ(out.find("Admission check failing open"), std::string::npos) << out;
    }
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    devctl_.reset();
  }
}

TEST_F(SessionTest, RebalanceTargetIsTriedFirstUntilAConnectionToItClearsIt) {
  struct Case {
    const char* target;
    bool reachable;  // devctl's certificate names localhost; nothing listens on 127.0.0.2
  };
  for (const Case c : {Case{"localhost", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.target);
    StartController();
    MakeCertificates();
    StartAgent();
    ASSERT_TRUE(agent_->WaitFor(Connected())) << agent_->Out();
    ASSERT_TRUE(devctl_->WaitFor("subscribed ABC123"));
    devctl_->Send(R"(push_state ABC123 {"intended_node":")" + std::string(c.target) + R"("})");
    ASSERT_TRUE(agent_->WaitFor("Client error (attempt 1/3): connection lost", 15s, true)) << agent_->Err();
    ASSERT_TRUE(devctl_->WaitFor("subscribed ABC123", 20s, false, 2)) << agent_->Out();
    const std::string url = ":" + std::to_string(port_) + "/cable";
    // Second run: the target first.
    EXPECT_EQ(LineAfter("Connecting to wss://", 1), std::string(c.target) + url) << agent_->Out();
    if (c.reachable) {
      EXPECT_TRUE(agent_->WaitFor("✅ Connected to localhost! MAC: aa:bb:cc:00:11:22", 5s)) << agent_->Out();
    } else {
      EXPECT_NE(agent_->Out().find("⚠️  Connect to 127.0.0.2 failed: dial: dial tcp 127.0.0.2:"),
                std::string::npos)
          << agent_->Out();
      EXPECT_EQ(LineAfter("Connecting to wss://", 2), "127.0.0.1" + url) << agent_->Out();
      EXPECT_TRUE(agent_->WaitFor(Connected(), 5s, false, 2)) << agent_->Out();
    }
    // Third run: a target reached is cleared and the configured host comes
    // first again; one never reached stays first.
    devctl_->Send("drop ABC123");
    ASSERT_TRUE(agent_->WaitFor("Client error (attempt 2/3): connection lost", 15s, true)) << agent_->Err();
    ASSERT_TRUE(devctl_->WaitFor("subscribed ABC123", 20s, false, 3)) << agent_->Out();
    const size_t third = c.reachable ? 2 : 3;
    EXPECT_EQ(LineAfter("Connecting to wss://", third), (c.reachable ? "127.0.0.1" : c.target) + url)
        << agent_->Out();
    EXPECT_EQ(Count(agent_->Out(), "⚠️  Connect to "), c.reachable ? 0u : 2u) << agent_->Out();
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
    devctl_.reset();
  }
}

#endif  // DEVCTL_BIN

}  // namespace
