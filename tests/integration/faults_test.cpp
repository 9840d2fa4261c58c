// The real agent against a local controller (devctl) that misbehaves: TCP
// dropped mid-session, close codes, 502 storms on enrolment and upgrade, a
// slow or nonsensical admission gate, a controller that stops reading, a
// command pushed while the agent shuts down, a certificate directory that
// cannot be written, a device tool that never returns, and termination
// signals in every phase. Each case is judged by the agent's log lines, its
// exit status and that it ends at all. Fixed waits are shortened with
// STRANDEL_TEST_TIME_SCALE; cases that signal the agent inside a wait run
// unscaled so the wait is long enough to be hit.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

namespace {

using strandel::testing::FakeTools;
using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#ifdef DEVCTL_BIN

using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::itest::ReadFile;
using strandel::itest::SplitLines;

constexpr const char* kFaultSerial = "FLT001";
constexpr const char* kFaultMac = "aa:bb:cc:00:33:44";
constexpr int kSigtermStatus = 128 + SIGTERM;

using strandel::itest::Shell;

// A child of this test process by its command name, or -1.
pid_t ChildNamed(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ..."
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != comm)
      continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == ::getpid())
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Resident memory of a process in KiB, or -1.
long RssKib(pid_t pid) {
  for (const auto& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the agent asks of the device's tools finds a fake, never the
    // machine's own.
    for (const char* tool : {"uci", "ubus", "lldpcli", "bridge", "ip", "iw", "iwinfo"})
      tools_.Add(tool, "exit 1");
  }

  void TearDown() override {
    // Fake tools that were left hanging end with the test.
    for (const auto& pid : SplitLines(ReadFile(dir_.Join("hung.pids")))) {
      if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }

  void StartController(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{DEVCTL_BIN,  "--state-dir", dir_.Join("devctl"), "--port", "0",
                                  "--ping-ms", "300"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    devctl_ = std::make_unique<Proc>(argv, dir_.Path(), std::vector<std::string>{}, true);
    ASSERT_TRUE(devctl_->WaitFor("devctl listening on https://127.0.0.1:")) << devctl_->Err();
    port_ = strandel::itest::DevctlPort(*devctl_);
  }

  // A client certificate from devctl's CA, so that no enrolment happens.
  void MakeCertificates() {
    ASSERT_TRUE(
        strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kFaultSerial));
  }

  // The controller as the agent's one connection endpoint.
  std::string Direct() const {
    return R"("host":"127.0.0.1","port":)" + std::to_string(port_) + R"(,"path":"/cable")";
  }
  // "host" with the port, as enrolment and the admission gate address it;
  // the WebSocket goes to the endpoint with the configured port.
  std::string WithPortInHost() const {
    return R"("host":"127.0.0.1:)" + std::to_string(port_) + R"(","endpoints":["127.0.0.1"],"port":)" +
           std::to_string(port_) + R"(,"path":"/cable")";
  }

  struct AgentOptions {
    std::string connection = "";  // members of "connection"; empty: Direct()
    std::string scale = "0.01";   // STRANDEL_TEST_TIME_SCALE
    std::string deviceType = "access_point";
    std::string simulation = "{}";
    int telemetrySecs = 60;
    int keepaliveSecs = 60;
    std::vector<std::string> env = {};     // more environment entries
    std::vector<std::string> prefix = {};  // a command that execs the agent (namespaces)
  };

  void StartAgent(const AgentOptions& o) {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kFaultSerial) + R"(","mac_address":")" +
                   kFaultMac + R"(","model":"TestAP","device_type":")" + o.deviceType +
                   R"("},"connection":{)" + (o.connection.empty() ? Direct() : o.connection) +
                   R"(},"monitoring":{"health_state_interval":)" + std::to_string(o.telemetrySecs) +
                   R"(,"websocket_keepalive_interval":)" + std::to_string(o.keepaliveSecs) +
                   R"(},"simulation":)" + o.simulation + "}");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    std::vector<std::string> argv = o.prefix;
    for (const std::string& a :
         {std::string(STRANDEL_BIN), std::string("-config"), dir_.Join("wss_config.json"),
          std::string("-cert-dir"), dir_.Join("certs"), std::string("-serial"), std::string(kFaultSerial),
          std::string("-mac"), std::string(kFaultMac), std::string("-model"), std::string("TestAP"),
          std::string("-device-type"), o.deviceType}) {
      argv.push_back(a);
    }
    std::vector<std::string> env{"STRANDEL_TEST_TIME_SCALE=" + o.scale,
                                 "STRANDEL_DEVICE_ROOT=" + root_.Path()};
    env.insert(env.end(), o.env.begin(), o.env.end());
    agent_ = std::make_unique<Proc>(argv, dir_.Path(), env, false);
  }

  // SIGTERM to a connected agent ends it in order (status 0).
  void ExpectOrderlySigterm() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Err();
  }
  // Ends one case of a table: agent first, then the controller.
  void EndCase() {
    agent_.reset();
    devctl_.reset();
  }

  std::string Connected() const {
    return std::string("✅ Connected to 127.0.0.1! MAC: ") + kFaultMac + ", Model: TestAP";
  }
  std::string Log() const { return agent_->Out() + agent_->Err(); }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
};

// The controller drops TCP on receiving the batch the agent sends right after
// its subscription, every time: each run ends as a lost connection, the next
// one connects again, and the third failure ends the process.
TEST_F(FaultsTest, DroppedWhileABatchArrivesEndsTheRunAndTheNextRunReconnects) {
  StartController({"--drop-after-frames", "2"});
  MakeCertificates();
  StartAgent({});
  EXPECT_EQ(agent_->Wait(30s), 1) << Log();
  const std::string out = agent_->Out();
  const std::string err = agent_->Err();
  EXPECT_EQ(Count(devctl_->Out(), "dropped " + std::string(kFaultSerial) + " (no close frame)"), 3u)
      << devctl_->Out();
  EXPECT_EQ(Count(out, Connected()), 3u) << out;
  EXPECT_EQ(Count(out, "🔌 Connection lost — returning so the manager can reconnect"), 3u) << out;
  // A reset connection is not a close frame: no read-error line.
  EXPECT_EQ(out.find("❌ Read error"), std::string::npos) << out;
  for (const char* attempt : {"1/3", "2/3", "3/3"}) {
    EXPECT_NE(err.find(std::string("Client error (attempt ") + attempt + "): connection lost\n"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(Count(err, "Waiting 60 seconds before next attempt...\n"), 2u) << err;
  EXPECT_NE(err.find("All 3 attempts failed, exiting\n"), std::string::npos) << err;
}

// Close codes the session does not document as orderly are named in a
// read-error line; every close ends the run, and the runs that follow meet
// the same close until the attempts are used up.
TEST_F(FaultsTest, ServerCloseCodesOnEveryAttempt) {
  struct Case {
    const char* code;
    bool readErrorLine;
  };
  for (const Case c : {Case{"1000", false}, Case{"1001", false}, Case{"1011", true}, Case{"4001", true}}) {
    SCOPED_TRACE(c.code);
    StartController({"--close-after-confirm", c.code});
    MakeCertificates();
    StartAgent({});
    ASSERT_EQ(agent_->Wait(30s), 1) << Log();
    const std::string out = agent_->Out();
    EXPECT_EQ(Count(out, Connected()), 3u) << out;
    EXPECT_EQ(Count(out, "❌ Read error: websocket: close " + std::string(c.code)), c.readErrorLine ? 3u : 0u)
        << out;
    EXPECT_EQ(Count(out, "❌ Read error"), c.readErrorLine ? 3u : 0u) << out;
    EXPECT_EQ(Count(agent_->Err(), "): connection lost\n"), 3u) << agent_->Err();
    EXPECT_NE(agent_->Err().find("All 3 attempts failed, exiting\n"), std::string::npos);
    EXPECT_EQ(Count(devctl_->Out(), "closing " + std::string(kFaultSerial) + " code=" + c.code), 3u)
        << devctl_->Out();
    devctl_.reset();
    agent_.reset();
  }
}

TEST_F(FaultsTest, UpgradeRefusedWith502UntilTheRetryLimitThenTheNextRunConnects) {
  StartController({"--upgrade-fail", "6"});
  MakeCertificates();
  StartAgent({});
  ASSERT_TRUE(agent_->WaitFor(Connected(), 30s)) << Log();
  const std::string out = agent_->Out();
  size_t at = 0;
  const char* delays[] = {"2s", "4s", "8s", "16s", "32s"};
  for (int i = 0; i < 5; ++i) {
    const std::string line = std::string("⏳ Rails is reloading (502), retrying in ") + delays[i] +
                             " (attempt " + std::to_string(i + 1) + "/5)\n";
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << out;
  }
  EXPECT_NE(
      out.find("⚠️  Connect to 127.0.0.1 failed: 502 after 5 retries (Rails down or reloading)\n", at),
      std::string::npos)
      << out;
  EXPECT_NE(
      agent_->Err().find("Client error (attempt 1/3): connect: all 1 endpoint(s) failed: 502 after 5 retries "
                         "(Rails down or reloading)\n"),
      std::string::npos)
      << agent_->Err();
  EXPECT_EQ(Count(devctl_->Out(), "upgrade refused "), 6u);
  ExpectOrderlySigterm();
}

// Enrolment at start-up meets a 502 storm longer than its retries; the run
// that follows enrols on its own once the controller is back, and connects
// with the new certificate.
TEST_F(FaultsTest, EnrolmentStormOutlastsStartupThenTheRunEnrols) {
  struct Case {
    const char* option;
    const char* retryLine;  // without the delay and attempt
    const char* failure;
  };
  const Case cases[] = {
      {"--cacerts-faults", "⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in ",
       "WARNING: EST registration failed: retrieve CA certificate: CA cert retrieval failed after 5 "
       "retries\n"},
      {"--enroll-faults", "⏳ Rails is reloading (502 Bad Gateway), retrying certificate enrollment in ",
       "WARNING: EST registration failed: enroll certificate: enrollment failed after 5 retries: Rails "
       "appears to "
       "be down or reloading\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Shell("rm -rf " + dir_.Join("certs") + " " + dir_.Join("devctl"));
    StartController({c.option, "502*6"});
    StartAgent({.connection = WithPortInHost()});
    ASSERT_TRUE(agent_->WaitFor(Connected(), 30s)) << Log();
    const std::string out = agent_->Out();
    EXPECT_EQ(Count(out, c.retryLine), 5u) << out;
    EXPECT_NE(out.find(std::string(c.retryLine) + "32s (attempt 5/5)\n"), std::string::npos) << out;
    EXPECT_NE(agent_->Err().find(c.failure), std::string::npos) << agent_->Err();
    EXPECT_NE(out.find("🔐 No certificates found, registering with Vexlo CA...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("✅ Certificate registration successful!\n"), std::string::npos) << out;
    EXPECT_EQ(agent_->Err().find("Client error"), std::string::npos) << agent_->Err();
    ExpectOrderlySigterm();
    EndCase();
  }
}

// The admission gate is asked at the controller itself (its CA is made a
// system root for the agent): an answer held back beyond the agent's 5 s
// limit, and one that is no JSON at all, both let the agent connect.
TEST_F(FaultsTest, AdmissionGateThatHangsOrAnswersNonsenseFailsOpen) {
  struct Case {
    std::vector<std::string> devctlArgs;
    bool failOpenLine;
  };
  const Case cases[] = {
      {{"--admission-delay-ms", "8000"}, true},
      {{"--admission", "200:<html><body>Bad gateway</body></html>"}, false},
      {{"--admission", R"(500:{"admit":"maybe","retry_after":[]})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devctlArgs.back());
    StartController(c.devctlArgs);
    MakeCertificates();
    StartAgent({.connection = WithPortInHost(),
                .simulation = R"({"honor_admission_gate":true})",
                .env = {"SSL_CERT_FILE=" + dir_.Join("devctl/ca.pem")}});
    ASSERT_TRUE(agent_->WaitFor(Connected(), 20s)) << Log();
    const std::string out = agent_->Out();
    EXPECT_EQ(out.find("Admission check failing open (") != std::string::npos, c.failOpenLine) << out;
    EXPECT_EQ(out.find("deferred admission"), std::string::npos) << out;
    if (c.failOpenLine) {
      // The agent gave up before the answer came.
      const std::string seen = devctl_->Out();
      EXPECT_EQ(seen.find("admission 200"), std::string::npos) << seen;
      EXPECT_TRUE(devctl_->WaitFor("admission 200", 10s)) << seen;
    } else {
      EXPECT_NE(devctl_->Out().find("admission "), std::string::npos) << devctl_->Out();
    }
    ExpectOrderlySigterm();
    EndCase();
  }
}

// A controller that stops reading: the agent's writes back up, its frame
// queue fills with command replies and the reply that finds no room is
// given up with "send timeout"; memory stays bounded and SIGTERM still ends
// the process in order.
TEST_F(FaultsTest, ControllerThatStopsReadingFillsTheQueueButSigtermStillEndsTheAgent) {
  StartController({"--stop-reading-after", "2"});
  MakeCertificates();
  // The keepalive ping (whose failure would end the session on its own)
  // 36 s away.
  AgentOptions o;
  o.keepaliveSecs = 3600;
  StartAgent(o);
  ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
  ASSERT_TRUE(devctl_->WaitFor("stopped reading " + std::string(kFaultSerial)));
  // Replies of 1 MB each fill the socket buffers until the writer blocks;
  // then more replies than the queue holds.
  for (int i = 0; i < 8; ++i)
    devctl_->Send("shell " + std::string(kFaultSerial) + " big-" + std::to_string(i) +
                  " head -c 1000000 /dev/zero | tr '\\0' a");
  for (int i = 0; i < 1100; ++i)
    devctl_->Send("shell " + std::string(kFaultSerial) + " small-" + std::to_string(i) + " true");
  ASSERT_TRUE(agent_->WaitFor("❌ shell_command_output send timeout (uuid: small-", 60s))
      << agent_->Out().substr(agent_->Out().size() > 4000 ? agent_->Out().size() - 4000 : 0);
  // Eight 1 MB frames and a thousand small ones, plus the process itself.
  const long rss = RssKib(ChildNamed("strandel"));
  EXPECT_GT(rss, 0);
  if (strandel::itest::kMemoryFiguresMeaningful) {
    EXPECT_LT(rss, 64 * 1024) << "KiB";
  }
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(8s), 0) << agent_->Err();
  EXPECT_NE(agent_->Err().find("Client stopped\n"), std::string::npos) << agent_->Err();
}

// A server command that arrives while the agent shuts down (pushed as its
// unsubscribe is received) neither crashes nor holds up the exit.
TEST_F(FaultsTest, CommandPushedDuringShutdown) {
  StartController({"--command-on-unsubscribe",
                   R"({"type":"run_shell_command","data":{"command":"sleep 30","uuid":"late-1"}})"});
  MakeCertificates();
  StartAgent({.scale = "1"});
  ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(8s), 0) << Log();
  EXPECT_TRUE(devctl_->WaitFor("pushed on unsubscribe " + std::string(kFaultSerial))) << devctl_->Out();
  EXPECT_NE(agent_->Err().find("Client stopped\n"), std::string::npos) << agent_->Err();
  // When the command got through, the stop signal ended it instead of the
  // command's own 30 s.
  EXPECT_EQ(agent_->Out().find("(uuid: late-1, exit: 0)"), std::string::npos) << agent_->Out();
}

// The certificate directory exists but cannot take files: read-only, or a
// file system without room. Runs in a mount namespace of its own (as root
// a chmod would not stop the agent); skipped where none can be made.
TEST_F(FaultsTest, CertificateDirectoryReadOnlyOrFull) {
  if (Shell("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  struct Case {
    const char* name;
    std::string mount;  // shell commands run in the namespace before the agent
    const char* why;
  };
  const std::string certs = dir_.Join("certs");
  const Case cases[] = {
      {"read-only", "mount --bind " + certs + " " + certs + " && mount -o remount,bind,ro " + certs,
       "Read-only file system"},
      {"full", "mount -t tmpfs -o size=4k strandel-full " + certs, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell("rm -rf " + certs + " && mkdir -p " + certs);
    StartController();
    StartAgent({.connection = WithPortInHost(),
                .prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                           c.mount + " && exec \"$0\" \"$@\""}});
    ASSERT_EQ(agent_->Wait(30s), 1) << Log();
    const std::string err = agent_->Err();
    const size_t warn = err.find("WARNING: EST registration failed: ");
    ASSERT_NE(warn, std::string::npos) << err;
    EXPECT_NE(err.find(c.why, warn), std::string::npos) << err;
    for (const char* attempt : {"1/3", "2/3", "3/3"}) {
      const size_t line = err.find(std::string("Client error (attempt ") + attempt +
                                   "): register certificates: certificate registration failed: ");
      ASSERT_NE(line, std::string::npos) << err;
      EXPECT_NE(err.find(c.why, line), std::string::npos) << err;
    }
    EXPECT_NE(err.find("All 3 attempts failed, exiting\n"), std::string::npos) << err;
    EXPECT_EQ(devctl_->Out().find("connected "), std::string::npos);
    // Nothing leaked out of the namespace: the directory here is writable
    // and empty.
    EXPECT_EQ(Shell("touch " + certs + "/probe && test \"$(ls " + certs + ")\" = probe"), 0);
    EndCase();
  }
}

// A switch whose ubus never returns: the tools of the switch documents have
// no time limit, so the first batch of the session waits for it; a SIGTERM
// must still end the agent.
TEST_F(FaultsTest, HangingDeviceToolDoesNotHoldUpShutdown) {
  tools_.Add("ubus", "echo $$ >> " + dir_.Join("hung.pids") + "\nexec sleep 600");
  StartController();
  MakeCertificates();
  StartAgent({.scale = "1", .deviceType = "switch"});
  ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
  // The fake is running, so the batch is held up by it.
  const auto deadline = Clock::now() + 10s;
  while (ReadFile(dir_.Join("hung.pids")).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(ReadFile(dir_.Join("hung.pids")).empty());
  EXPECT_EQ(agent_->Out().find("immediate ingests after subscription"), std::string::npos);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(8s), 0) << Log();
  EXPECT_NE(agent_->Err().find("Client stopped\n"), std::string::npos) << agent_->Err();
}

// ---- device changes pushed by the controller --------------------------------

// The pushed switch configuration of the cases below and the changes it
// makes, in order ("sh" runs the VLAN delete pipeline, whose "uci delete"
// comes from xargs).
constexpr const char* kSwitchPush =
    R"(push_state FLT001 {"ports":{"lan1":{"untagged_vlan":10,"admin_status":"down","poe_status":"enable"},)"
    R"("lan2":{"tagged_vlans":[10,20]}}})";
const std::vector<std::string> kSwitchChanges{
    "ip link set lan1 down",
    "poectl enable 1",
    "uci delete network.v10",
    "uci set network.v10=bridge-vlan",
    "uci set network.v10.device=switch",
    "uci set network.v10.vlan=10",
    "uci add_list network.v10.ports=switch:t",
    "uci add_list network.v10.ports=lan1:u*",
    "uci add_list network.v10.ports=lan2:t",
    "uci set network.v20=bridge-vlan",
    "uci set network.v20.device=switch",
    "uci set network.v20.vlan=20",
    "uci add_list network.v20.ports=switch:t",
    "uci add_list network.v20.ports=lan2:t",
    "uci commit network",
    "ubus call network reload",
    "/etc/init.d/lldpd reload",
};

class DeviceChangesTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    // Every tool records "name args" when it starts and "name args: done"
    // when it ends. The call named in `hold` stops there: its pid and that
    // of a child it starts go to hung.pids, "reached" is written, and it
    // sleeps the seconds in `hold.secs` (both files read at each call).
    for (const char* tool : {"ip", "poectl", "uci", "ubus", "bridge"}) tools_.Add(tool, Body(tool));
    root_.MakeDir("etc/init.d");
    root_.Write("etc/init.d/lldpd", "#!/bin/sh\n" + Body("/etc/init.d/lldpd"), 0755);
  }

  std::string Body(const std::string& name) const {
    const std::string calls = dir_.Join("calls");
    return "line=\"" + name + " $*\"\n" + "echo \"$line\" >> " + calls + "\n" +
           // The delete pipeline finds one VLAN section besides v1.
           "[ \"$line\" = 'uci show network' ] && printf "
           "'network.v1=bridge-vlan\\nnetwork.v10=bridge-vlan\\n'\n" +
           "if [ \"$line\" = \"$(cat " + dir_.Join("hold") + " 2>/dev/null)\" ]; then\n" + "  echo $$ >> " +
           dir_.Join("hung.pids") + "\n" + "  sleep \"$(cat " + dir_.Join("hold.secs") + ")\" &\n" +
           "  echo $! >> " + dir_.Join("hung.pids") + "\n" + "  echo reached > " + dir_.Join("reached") +
           "\n" + "  wait\n" + "fi\n" + "echo \"$line: done\" >> " + calls + "\n" + "exit 0\n";
  }

  void Hold(const std::string& call, const std::string& secs) {
    dir_.Write("hold", call + "\n");
    dir_.Write("hold.secs", secs + "\n");
    Shell("rm -f " + dir_.Join("reached") + " " + dir_.Join("calls") + " " + dir_.Join("hung.pids"));
  }
  bool WaitReached(std::chrono::seconds limit = 20s) const {
    const auto deadline = Clock::now() + limit;
    while (ReadFile(dir_.Join("reached")).empty()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The configuration's calls that started, in order (other tasks only read).
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& line : SplitLines(ReadFile(dir_.Join("calls")))) {
      if (std::find(kSwitchChanges.begin(), kSwitchChanges.end(), line) != kSwitchChanges.end())
        out.push_back(line);
    }
    return out;
  }
  bool Finished(const std::string& call) const {
    const auto lines = SplitLines(ReadFile(dir_.Join("calls")));
    return std::find(lines.begin(), lines.end(), call + ": done") != lines.end();
  }
  // Whether every pid in hung.pids is gone (a zombie counts as gone).
  bool HeldToolsGone() const {
    for (const auto& pid : SplitLines(ReadFile(dir_.Join("hung.pids")))) {
      if (pid.empty()) continue;
      const std::string stat = ReadFile("/proc/" + pid + "/stat");
      const size_t close = stat.rfind(')');
      if (!stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z") return false;
    }
    return true;
  }
};

// SIGTERM while each step of a pushed switch configuration runs: the step
// finishes, every step after it still runs, in order, and the agent then
// ends in order within seconds. A step that never ends is killed with its
// children at the tool time limit (scaled here to 6 s) and the rest of the
// configuration still runs; "uci delete" runs under the delete pipeline's
// shell, which is the tool killed.
TEST_F(DeviceChangesTest, SigtermAtEveryStepOfASwitchConfigurationFinishesItFirst) {
  struct Case {
    std::string step;
    std::string killed;  // the tool killed at the time limit, if any
  };
  std::vector<Case> cases;
  for (const std::string& step : kSwitchChanges) cases.push_back({step, ""});
  cases.push_back({"uci delete network.v10", "sh"});
  cases.push_back({"uci commit network", "uci"});
  cases.push_back({"ubus call network reload", "ubus"});
  for (const auto& c : cases) {
    const bool hangs = !c.killed.empty();
    SCOPED_TRACE(c.step + (hangs ? " (hangs)" : ""));
    Hold(c.step, hangs ? "600" : "1");
    StartController();
    MakeCertificates();
    StartAgent({.scale = "0.1", .deviceType = "switch"});
    ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
    devctl_->Send(kSwitchPush);
    ASSERT_TRUE(WaitReached()) << Log();
    // A hung step is killed 6 s after it began and the rest gets 6 s from
    // the stop: signalled halfway, the rest has 3 s to run.
    if (hangs) std::this_thread::sleep_for(3s);
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(15s), 0) << Log();
    EXPECT_EQ(Changes(), kSwitchChanges) << ReadFile(dir_.Join("calls"));
    EXPECT_EQ(Finished(c.step), !hangs) << ReadFile(dir_.Join("calls"));
    EXPECT_TRUE(Finished("/etc/init.d/lldpd reload")) << ReadFile(dir_.Join("calls"));
    EXPECT_TRUE(HeldToolsGone()) << ReadFile(dir_.Join("hung.pids"));
    for (const char* tool : {"sh", "uci", "ubus"}) {
      EXPECT_EQ(Log().find(std::string(tool) + " outlived its time limit") != std::string::npos,
                c.killed == tool)
          << Log();
    }
    EndCase();
  }
}

// A configuration that arrives once the agent is stopping is not begun.
TEST_F(DeviceChangesTest, ConfigurationPushedDuringShutdownIsNotBegun) {
  Hold("none", "0");
  StartController(
      {"--command-on-unsubscribe",
       R"({"type":"push_state","data":{"ports":{"lan1":{"untagged_vlan":10,"admin_status":"down"}}}})"});
  MakeCertificates();
  StartAgent({.scale = "1", .deviceType = "switch"});
  ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(8s), 0) << Log();
  EXPECT_TRUE(devctl_->WaitFor("pushed on unsubscribe " + std::string(kFaultSerial))) << devctl_->Out();
  EXPECT_EQ(Changes(), std::vector<std::string>{}) << ReadFile(dir_.Join("calls"));
}

// A tool that never returns while the controller drops the connection: the
// tool is killed (with its children) at the time limit, the configuration
// goes on, and the agent notices the loss and connects again, instead of
// waiting for the tool for ever. Scale 0.05: a 3 s tool limit, a 3 s
// back-off before the next run.
TEST_F(DeviceChangesTest, HungToolAfterALostConnectionStillLetsTheAgentReconnect) {
  Hold("ubus call network reload", "600");
  StartController();
  MakeCertificates();
  StartAgent({.scale = "0.05", .deviceType = "switch"});
  ASSERT_TRUE(agent_->WaitFor(Connected())) << Log();
  devctl_->Send(kSwitchPush);
  ASSERT_TRUE(WaitReached()) << Log();
  const auto dropped = Clock::now();
  devctl_->Send("drop " + std::string(kFaultSerial));
  // Tool limit and back-off, and room for a loaded machine.
  const auto deadline = dropped + 3s + 3s + 10s;
  while (Count(agent_->Out(), Connected()) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(agent_->Out(), Connected()), 2u) << Log();
  EXPECT_NE(Log().find("ubus outlived its time limit; killed it and its process group"), std::string::npos)
      << Log();
  EXPECT_NE(agent_->Err().find("Client error (attempt 1/3): connection lost"), std::string::npos)
      << agent_->Err();
  EXPECT_TRUE(HeldToolsGone()) << ReadFile(dir_.Join("hung.pids"));
  // The configuration was finished after the hung step.
  EXPECT_EQ(Changes(), kSwitchChanges) << ReadFile(dir_.Join("calls"));
  ExpectOrderlySigterm();
}

// SIGTERM in every wait of start-up and of a run. Waits run unscaled here
// so that the signal surely lands inside the one named.
TEST_F(FaultsTest, SigtermInEveryPhaseEndsTheAgentWithinSeconds) {
  struct Case {
    const char* phase;
    std::vector<std::string> devctlArgs;
    bool enrol;  // no certificates: the agent enrols
    std::string simulation;
    std::string waitFor;  // in the agent's output (both streams)
    std::string devctlWaitFor;
    int status;
    std::string after;  // a line expected afterwards, in standard error
  };
  const Case cases[] = {
      // Start-up enrols before the signal task exists: the signal takes its
      // default action.
      {"start-up enrolment retry",
       {"--cacerts-faults", "502*6"},
       true,
       "{}",
       "retrying CA cert retrieval in 2s (attempt 1/5)",
       "",
       kSigtermStatus,
       ""},
      // Start-up enrolment is refused at once; the run enrols again and
      // meets the 502s.
      {"enrolment retry inside a run",
       {"--cacerts-faults", "403,502*6"},
       true,
       "{}",
       "retrying CA cert retrieval in 2s (attempt 1/5)",
       "",
       0,
       "Client stopped\n"},
      {"admission deferral",
       {"--admission", R"(200:{"admit":false,"retry_after":60})"},
       false,
       R"({"honor_admission_gate":true})",
       "Controller deferred admission; waiting ",
       "",
       0,
       "Client stopped\n"},
      {"upgrade 502 retry",
       {"--upgrade-fail", "6"},
       false,
       "{}",
       "retrying in 2s (attempt 1/5)",
       "",
       0,
       "Client stopped\n"},
      {"welcome wait",
       {"--no-welcome"},
       false,
       "{}",
       "Using client certificate for mTLS",
       "connected ",
       0,
       "Client stopped\n"},
      {"confirmation wait",
       {"--no-confirm"},
       false,
       "{}",
       "📤 Sent subscription request",
       "",
       0,
       "Client stopped\n"},
      {"back-off after a lost connection",
       {"--close-after-confirm", "1000"},
       false,
       "{}",
       "Waiting 60 seconds before next attempt...",
       "",
       0,
       "Context cancelled during backoff, aborting retries\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    Shell("rm -rf " + dir_.Join("certs") + " " + dir_.Join("devctl"));
    StartController(c.devctlArgs);
    if (!c.enrol) MakeCertificates();
    StartAgent({.connection = WithPortInHost(),
                .scale = "1",
                .simulation = c.simulation,
                .env = {"SSL_CERT_FILE=" + dir_.Join("devctl/ca.pem")}});
    const auto deadline = Clock::now() + 20s;
    while (Log().find(c.waitFor) == std::string::npos && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(Log().find(c.waitFor), std::string::npos) << Log();
    if (!c.devctlWaitFor.empty()) {
      ASSERT_TRUE(devctl_->WaitFor(c.devctlWaitFor)) << devctl_->Out();
    }
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(8s), c.status) << Log();
    if (!c.after.empty()) {
      EXPECT_NE(agent_->Err().find("Shutdown signal received\n"), std::string::npos) << agent_->Err();
      EXPECT_NE(agent_->Err().find(c.after), std::string::npos) << agent_->Err();
    }
    EndCase();
  }
}

#endif  // DEVCTL_BIN

}  // namespace
