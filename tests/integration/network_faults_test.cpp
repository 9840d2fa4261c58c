// The real agent where the network around the controller misbehaves: a
// name server that never answers, and a controller whose CA file holds the
// intermediate CA that issued its certificates but not the root above it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

using strandel::itest::Proc;
using strandel::itest::ReadFile;
using strandel::itest::SplitLines;
using strandel::testing::FakeTools;
using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNetSerial = "NET001";
constexpr const char* kNetMac = "aa:bb:cc:00:55:66";
constexpr const char* kSilentHost = "controller.silent.test";

using strandel::itest::Shell;

// Reads every DNS query on 127.0.0.1:53 (UDP; TCP connections stay in the
// backlog) and appends it to the file named first, never answering. The
// second file appears once it listens.
constexpr const char* kSilentNameServer = R"(import socket, sys
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.bind(("127.0.0.1", 53))
tcp.listen(64)
open(sys.argv[2], "w").close()
with open(sys.argv[1], "ab", buffering=0) as log:
    while True:
        log.write(udp.recv(1500))
)";

// A TCP relay on 127.0.0.1 to the port given first; writes its own port to
// the file named second. While the file named third exists it forwards
// nothing in either direction and keeps every connection open: a NAT or
// firewall that lost the connection's state.
constexpr const char* kFreezingRelay = R"(import os, socket, sys, threading, time
target, portfile, frozen = int(sys.argv[1]), sys.argv[2], sys.argv[3]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
open(portfile + ".tmp", "w").write(str(srv.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
def pump(a, b):
    while True:
        while os.path.exists(frozen):
            time.sleep(0.05)
        try:
            data = a.recv(65536)
        except OSError:
            data = b""
        while os.path.exists(frozen):
            time.sleep(0.05)
        if not data:
            break
        b.sendall(data)
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    c, _ = srv.accept()
    u = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(c, u), daemon=True).start()
    threading.Thread(target=pump, args=(u, c), daemon=True).start()
)";

class NetworkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"uci", "ubus", "lldpcli", "bridge", "ip", "iw", "iwinfo"})
      tools_.Add(tool, "exit 1");
  }

  void TearDown() override {
    agent_.reset();
    devctl_.reset();
    for (const auto& pid : SplitLines(ReadFile(dir_.Join("server.pids")))) {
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

  // A client certificate from devctl's root CA, so that no enrolment happens.
  void MakeCertificates() {
    ASSERT_TRUE(strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kNetSerial));
  }

  struct AgentOptions {
    std::string connection = "";  // members of "connection"
    std::string simulation = "{}";
    std::vector<std::string> prefix = {};  // a command that execs the agent (namespaces)
    int keepalive = 60;                    // websocket_keepalive_interval
  };

  void StartAgent(const AgentOptions& o) {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kNetSerial) + R"(","mac_address":")" + kNetMac +
                   R"(","model":"TestAP","device_type":"access_point"},"connection":{)" + o.connection +
                   R"(},"monitoring":{"health_state_interval":60,"websocket_keepalive_interval":)" +
                   std::to_string(o.keepalive) + R"(},"simulation":)" + o.simulation + "}");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
    std::vector<std::string> argv = o.prefix;
    for (const std::string& a :
         {std::string(STRANDEL_BIN), std::string("-config"), dir_.Join("wss_config.json"),
          std::string("-cert-dir"), dir_.Join("certs"), std::string("-serial"), std::string(kNetSerial),
          std::string("-mac"), std::string(kNetMac), std::string("-model"), std::string("TestAP"),
          std::string("-device-type"), std::string("access_point")}) {
      argv.push_back(a);
    }
    agent_ = std::make_unique<Proc>(
        argv, dir_.Path(),
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root_.Path()},
        false);
  }

  // A command that runs the agent in mount and network namespaces of its
  // own, beside a name server that never answers: resolv.conf, hosts and
  // nsswitch.conf there are the test's, loopback the only interface. Empty
  // when this machine cannot make them.
  std::vector<std::string> SilentNameServerPrefix() {
    std::string ip;
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(p, X_OK) == 0) {
        ip = p;
        break;
      }
    }
    if (ip.empty() || Shell("unshare -m -n true 2>/dev/null") != 0 ||
        Shell("command -v python3 >/dev/null") != 0) {
      return {};
    }
    // The system resolver alone would wait 30 s x 5 attempts for it.
    dir_.Write("ns/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    dir_.Write("ns/hosts", "127.0.0.1 localhost\n");
    dir_.Write("ns/nsswitch.conf", "hosts: files dns\n");
    dir_.Write("ns/server.py", kSilentNameServer);
    const std::string ns = dir_.Join("ns");
    const std::string setup =
        ip + " link set lo up && mount --bind " + ns + "/resolv.conf /etc/resolv.conf && mount --bind " + ns +
        "/hosts /etc/hosts && mount --bind " + ns + "/nsswitch.conf /etc/nsswitch.conf && { python3 " + ns +
        "/server.py " + ns + "/queries " + ns + "/listening & echo $! >> " + dir_.Join("server.pids") +
        "; } && i=0 && while [ ! -e " + ns +
        "/listening ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done && "
        "exec \"$0\" \"$@\"";
    return {"/usr/bin/unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c", setup};
  }

  // Whether the silent server heard a query for the controller's name.
  bool NameServerAsked() const {
    // A query carries the name as length-prefixed labels.
    const std::string wire = std::string("\x0a") + "controller" + "\x06" + "silent" + "\x04" + "test";
    return ReadFile(dir_.Join("ns/queries")).find(wire) != std::string::npos;
  }

  std::string Log() const { return agent_->Out() + agent_->Err(); }
  // The agent logs to both streams (client lines to stdout, process lines to
  // stderr).
  bool WaitForLine(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
  }
  std::string Connected() const {
    return std::string("✅ Connected to 127.0.0.1! MAC: ") + kNetMac + ", Model: TestAP";
  }

  FakeTools tools_;
  TempDir dir_;
  TempDir root_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
};

// Every time limit the agent sets on a request, and the stop signal, end
// the wait for a name lookup: the admission check gives up after its 5 s,
// the dial after its 10 s, enrolment after its 30 s, and a SIGTERM in the
// middle of any lookup ends the agent at once.
TEST_F(NetworkFaultsTest, SilentNameServerHoldsNoDeadlineAndNoShutdown) {
  const auto prefix = SilentNameServerPrefix();
  if (prefix.empty()) GTEST_SKIP() << "no namespaces, ip or python3 here";
  const std::string host = kSilentHost;
  const std::string connection = R"("host":")" + host + R"(","port":443,"path":"/cable")";
  // Beyond each limit the agent gets this much to notice and log.
  const auto slack = strandel::testing::Deadline(4s);

  struct Step {
    std::string line;  // logged when the wait ended
    std::chrono::seconds limit;
  };
  struct Case {
    const char* name;
    bool certificates;
    std::string simulation;
    std::vector<Step> steps;
    std::string stopWhile;  // the line after which a lookup is running; SIGTERM follows it
  };
  const Case cases[] = {
      {"admission check, then the dial",
       true,
       R"({"honor_admission_gate":true})",
       {{"Admission check failing open (Get \"https://" + host +
             "/api/access_points/wss_admission\": lookup " + host + ": request timed out after 5s)",
         5s},
        {"⚠️  Connect to " + host + " failed: dial: lookup " + host +
             ": i/o timeout (handshake not finished within 10s)",
         10s}},
       "Waiting 60 seconds before next attempt..."},
      {"dial", true, "{}", {}, "Connecting to wss://" + host + ":443/cable"},
      {"enrolment at start-up, then in the run",
       false,
       "{}",
       {{"WARNING: EST registration failed: retrieve CA certificate: send request: Get \"https://" + host +
             "/.well-known/est/cacerts\": lookup " + host + ": request timed out after 30s",
         30s}},
       "🔐 No certificates found, registering with Vexlo CA..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell("rm -rf " + dir_.Join("certs") + " " + dir_.Join("ns"));
    StartController();
    if (c.certificates) MakeCertificates();
    StartAgent({.connection = connection, .simulation = c.simulation, .prefix = SilentNameServerPrefix()});
    auto mark = Clock::now();
    for (const auto& step : c.steps) {
      // Measured from the end of the previous wait, or from the start.
      ASSERT_TRUE(WaitForLine(step.line, step.limit + slack)) << step.line << "\n" << Log();
      const auto took = Clock::now() - mark;
      EXPECT_GE(took, step.limit - 1s) << step.line;
      mark = Clock::now();
    }
    ASSERT_TRUE(WaitForLine(c.stopWhile, strandel::testing::Deadline(20s))) << c.stopWhile << "\n" << Log();
    // Well inside the lookup that follows the line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(NameServerAsked()) << "the agent never asked the name server";
    const auto signalled = Clock::now();
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(strandel::testing::Deadline(5s)), 0) << Log();
    EXPECT_LT(Clock::now() - signalled, 5s);
    EXPECT_NE(Log().find("Client stopped\n"), std::string::npos) << Log();
    agent_.reset();
    devctl_.reset();
  }
}

// A path that silently stops carrying the session's packets (no FIN, no
// RST): the agent's own pings still leave without an error, but nothing at
// all comes back. After 30 s (three keepalive periods of 10 s, and never
// less than 30 s) the agent ends the session as a lost connection and
// connects again once the path carries packets.
TEST_F(NetworkFaultsTest, SilentPathIsDroppedAfterTheSilenceLimitAndTheAgentReconnects) {
  if (Shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "no python3 here";
  StartController();
  MakeCertificates();
  dir_.Write("relay.py", kFreezingRelay);
  const std::string portFile = dir_.Join("relay.port");
  const std::string frozen = dir_.Join("frozen");
  ASSERT_EQ(Shell("{ python3 " + dir_.Join("relay.py") + " " + std::to_string(port_) + " " + portFile + " " +
                  frozen + " & echo $! >> " + dir_.Join("server.pids") + "; }"),
            0);
  const auto until = Clock::now() + strandel::testing::Deadline(10s);
  while (ReadFile(portFile).empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  const std::string relayPort = ReadFile(portFile);
  ASSERT_FALSE(relayPort.empty());
  // The session reaches devctl only through the relay.
  StartAgent(
      {.connection = R"("host":"127.0.0.1","port":)" + relayPort + R"(,"path":"/cable")", .keepalive = 10});
  ASSERT_TRUE(agent_->WaitFor(Connected(), 30s)) << Log();

  dir_.Write("frozen", "");
  const auto froze = Clock::now();
  const std::string dropped = "🔌 Nothing received from the controller for ";
  ASSERT_TRUE(WaitForLine(dropped, strandel::testing::Deadline(45s))) << Log();
  EXPECT_GE(Clock::now() - froze, 29s);
  EXPECT_NE(Log().find("; dropping the silent connection"), std::string::npos) << Log();
  EXPECT_TRUE(WaitForLine("🔌 Connection lost — returning so the manager can reconnect", 5s)) << Log();

  ::unlink(frozen.c_str());
  const auto reconnectBy = Clock::now() + strandel::testing::Deadline(30s);
  while (strandel::itest::Count(agent_->Out(), Connected()) < 2 && Clock::now() < reconnectBy) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(strandel::itest::Count(agent_->Out(), Connected()), 2u) << Log();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(strandel::testing::Deadline(10s)), 0) << Log();
}

// A controller whose certificates come from an intermediate CA and whose
// "cacerts" names that intermediate alone: the agent trusts it as the
// anchor it was given, for enrolment and for the session.
TEST_F(NetworkFaultsTest, IntermediateOnlyCaFileIsTrustedForEnrolmentAndSession) {
  struct Case {
    const char* name;
    bool enrol;  // else a store made beforehand, with the intermediate as ca.pem
  };
  for (const Case c :
       {Case{"enrolment, then the session", true}, Case{"session with an existing store", false}}) {
    SCOPED_TRACE(c.name);
    Shell("rm -rf " + dir_.Join("certs") + " " + dir_.Join("devctl"));
    StartController({"--intermediate-ca"});
    const std::string intermediate = ReadFile(dir_.Join("devctl/intermediate.pem"));
    ASSERT_FALSE(intermediate.empty());
    ASSERT_NE(intermediate, ReadFile(dir_.Join("devctl/ca.pem")));
    if (!c.enrol) {
      MakeCertificates();
      dir_.Write("certs/ca.pem", intermediate);
    }
    StartAgent({.connection = R"("host":"127.0.0.1:)" + std::to_string(port_) +
                              R"(","endpoints":["127.0.0.1"],"port":)" + std::to_string(port_) +
                              R"(,"path":"/cable")"});
    ASSERT_TRUE(agent_->WaitFor(Connected(), 30s)) << Log();
    if (c.enrol) {
      EXPECT_NE(agent_->Err().find("SUCCESS: EST registration complete!"), std::string::npos) << Log();
    }
    // The store holds the intermediate and nothing above it.
    EXPECT_EQ(ReadFile(dir_.Join("certs/ca.pem")), intermediate);
    EXPECT_EQ(Log().find("certificate verify failed"), std::string::npos) << Log();
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(10s), 0) << Log();
    agent_.reset();
    devctl_.reset();
  }
}

}  // namespace

#endif  // DEVCTL_BIN
