// The real agent against the local controller with input at the edges of
// what it accepts: the deepest frames the parser takes (and one level more),
// numbers beyond 2^53 in what it writes back, values of the wrong type that
// must not reach a log, and a configured port outside the TCP range.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "harness.h"
#include "testutil/testutil.h"

namespace {

#ifdef DEVCTL_BIN

namespace json = strandel::json;
using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kLimitSerial = "LIM001";

class InputLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
    // Recorders for every device tool a switch push could reach for.
    for (const char* t : {"uci", "ubus", "ip", "bridge", "poectl", "chpasswd", "swconfig"}) {
      Link(fakes + "argv_recorder", tools_.Dir() + "/" + t);
    }
    root_.MakeDir("etc/init.d");
    for (const char* s : {"lldpd", "lockwick", "network"})
      Link(fakes + "argv_recorder", root_.Join("etc/init.d/") + s);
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
    ASSERT_TRUE(
        strandel::itest::MakeDeviceCertificates(dir_.Join("devctl"), dir_.Join("certs"), kLimitSerial));
  }

  // Starts the agent with `port` in its configuration file.
  void StartAgent(const std::string& deviceType, int64_t port,
                  const std::vector<std::string>& extraArgs = {}) {
    dir_.Write("wss_config.json",
               R"({"ap":{"serial_number":")" + std::string(kLimitSerial) +
                   R"(","mac_address":"aa:bb:cc:00:11:33","model":"LimitAP","device_type":")" + deviceType +
                   R"("},"connection":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(},"monitoring":{"websocket_keepalive_interval":60}})");
    std::vector<std::string> argv{STRANDEL_BIN,
                                  "-config",
                                  dir_.Join("wss_config.json"),
                                  "-cert-dir",
                                  dir_.Join("certs"),
                                  "-serial",
                                  kLimitSerial,
                                  "-mac",
                                  "aa:bb:cc:00:11:33",
                                  "-model",
                                  "LimitAP",
                                  "-device-type",
                                  deviceType};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    agent_ = std::make_unique<Proc>(
        argv, dir_.Path(),
        std::vector<std::string>{"STRANDEL_TEST_TIME_SCALE=0.01", "STRANDEL_DEVICE_ROOT=" + root_.Path(),
                                 "FAKE_ARGV_LOG=" + dir_.Join("argv.log"), "FAKE_UCI_ROOT=" + root_.Path(),
                                 "PATH=" + tools_.Dir() + ":/usr/bin:/bin"},
        false);
  }

  void WaitSubscribed() {
    ASSERT_TRUE(agent_->WaitFor("✅ Subscription confirmed!")) << agent_->Out() << agent_->Err();
    ASSERT_TRUE(devctl_->WaitFor("subscribed " + std::string(kLimitSerial))) << devctl_->Out();
  }

  // A command that is only logged, and the wait for its line: everything the
  // agent read before it has been handled, and the agent is still there.
  void Barrier() {
    ++barriers_;
    devctl_->Send(std::string("push ") + kLimitSerial + R"( {"type":"push_neighbor_list"})");
    ASSERT_TRUE(agent_->WaitFor("Received push_neighbor_list", 15s, false, barriers_)) << agent_->Out();
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Out() << agent_->Err();
  }

  TempDir dir_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
  int port_ = 0;
  size_t barriers_ = 0;
};

// `levels` objects and arrays in turn around a scalar.
std::string Nested(unsigned levels) {
  std::string open, close;
  for (unsigned i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? R"({"k":)" : "[";
    close.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return open + "1" + close;
}

// The frame devctl sends around a "push_state" data object is the frame, its
// message and the data: a data object nested `kMaxDepth - 2` deep makes the
// deepest frame the agent accepts.
TEST_F(InputLimitsTest, DeepestAcceptedFramesAreHandledAndDeeperOnesRefused) {
  for (const std::string deviceType : {"switch", "access_point"}) {
    SCOPED_TRACE(deviceType);
    barriers_ = 0;
    StartController();
    StartAgent(deviceType, port_);
    WaitSubscribed();
    const unsigned inData = json::kMaxDepth - 3;  // below the data object
    // On a switch the whole data is the configuration; an access point takes
    // its "configuration" member.
    const std::string member = deviceType == "switch" ? "ports" : "configuration";
    const std::string deepest = R"({")" + member + R"(":)" + Nested(inData) + "}";
    const std::string deeper = R"({")" + member + R"(":)" + Nested(inData + 1) + "}";

    devctl_->Send(std::string("push_state ") + kLimitSerial + " " + deepest);
    ASSERT_TRUE(devctl_->WaitFor("ingest " + std::string(kLimitSerial) + " configuration_diff", 30s))
        << devctl_->Out() << agent_->Out();
    devctl_->Send(std::string("push ") + kLimitSerial + R"( {"type":"led_control","data":)" +
                  Nested(inData + 1) + "}");
    devctl_->Send(std::string("push_state ") + kLimitSerial + " " + deeper);
    Barrier();

    const std::string out = agent_->Out();
    EXPECT_EQ(Count(out, "✅ State updated from Vexlo"), 1u) << out;
    EXPECT_EQ(Count(out, "📤 Sent configuration_diff"), 1u) << out;
    EXPECT_EQ(Count(out, "Received led_control: map[k:[map[k:"), 1u) << out;
    EXPECT_EQ(Count(out, "Failed to parse message: unmarshal message: too deep"), 1u) << out;
    EXPECT_EQ(Count(out, "🔌"), 0u) << "the session stayed up: " << out;
    StopAgent();
    agent_.reset();
    devctl_.reset();
  }
}

// Numbers from 2^53 on are written back with the shortest digits that read
// as the same double, here in the configuration diff the agent reports.
TEST_F(InputLimitsTest, LargeNumbersAreWrittenInShortestForm) {
  StartController();
  StartAgent("access_point", port_);
  WaitSubscribed();
  devctl_->Send(
      std::string("push_state ") + kLimitSerial +
      R"( {"configuration":{"a":18446744073709551616,"b":73786976294838206464,"c":9007199254740993,)"
      R"("d":1e21,"e":-36028797018963968}})");
  ASSERT_TRUE(devctl_->WaitFor("ingest " + std::string(kLimitSerial) + " configuration_diff", 30s))
      << devctl_->Out();
  const std::string seen = devctl_->Out();
  EXPECT_NE(seen.find("+{\n"
                      "+  \"a\": 18446744073709552000,\n"
                      "+  \"b\": 73786976294838210000,\n"
                      "+  \"c\": 9007199254740992,\n"
                      "+  \"d\": 1e+21,\n"
                      "+  \"e\": -36028797018963970\n"
                      "+}\n"),
            std::string::npos)
      << seen;
  StopAgent();
}

// Values of the wrong type in a frame are refused with the field and the
// types named; the value itself reaches no log line.
TEST_F(InputLimitsTest, WrongTypesInFramesAreLoggedWithoutTheirValue) {
  StartController();
  StartAgent("switch", port_);
  WaitSubscribed();
  struct Case {
    std::string message;  // what devctl sends as the frame's message
    std::string value;    // must not be logged
    std::string line;
  };
  const Case cases[] = {
      {R"({"type":918273645,"data":{}})", "918273645",
       "Failed to parse server command: unmarshal server command: json: cannot unmarshal number into field "
       "type of "
       "type string"},
      {R"({"type":"push_state","data":5647382910})", "5647382910",
       "Failed to parse server command: unmarshal server command: json: cannot unmarshal number into field "
       "data of "
       "type object"},
  };
  for (const auto& c : cases) {
    strandel::itest::Secrets().Add(c.value, "value of the wrong type");
    devctl_->Send(std::string("push ") + kLimitSerial + " " + c.message);
  }
  // A switch push whose password hash and RADIUS-like values are numbers:
  // skipped as the wrong type, never logged.
  strandel::itest::Secrets().Add("1029384756", "numeric password hash");
  devctl_->Send(
      std::string("push_state ") + kLimitSerial +
      R"( {"credentials":{"root":{"password_hash":1029384756}},"ports":{"lan1":{"admin_status":"up"}}})");
  ASSERT_TRUE(devctl_->WaitFor("ingest " + std::string(kLimitSerial) + " configuration_diff", 30s))
      << devctl_->Out();
  Barrier();
  const std::string out = agent_->Out();
  for (const auto& c : cases) EXPECT_NE(out.find(c.line), std::string::npos) << c.line << "\n" << out;
  EXPECT_EQ(out.find("Rotating root password hash"), std::string::npos) << out;
  StopAgent();
}

// A configured port beyond 65535 rejects the configuration file as a whole;
// it is never cut to 16 bits. devctl listens on the port the cut would give,
// so a dial there would show as a session.
TEST_F(InputLimitsTest, PortOutsideTheTcpRangeRejectsTheConfigurationFile) {
  StartController();
  const int64_t wrapped = port_ + 65536;
  StartAgent("access_point", wrapped, {"-vexlo", "127.0.0.1"});
  const std::string line = "No config file loaded (validate config: connection.port " +
                           std::to_string(wrapped) +
                           " is out of range (1-65535)), using identity discovery defaults";
  ASSERT_TRUE(agent_->WaitFor(line, 15s, true)) << agent_->Err() << agent_->Out();
  // The file is ignored whole: the default port, never the cut one.
  ASSERT_TRUE(agent_->WaitFor("Connecting to wss://127.0.0.1:443/cable", 15s)) << agent_->Out();
  StopAgent();
  const std::string out = agent_->Out() + agent_->Err();
  EXPECT_EQ(out.find(":" + std::to_string(wrapped)), std::string::npos) << out;
  EXPECT_EQ(devctl_->Out().find("subscribed"), std::string::npos) << devctl_->Out();
}

#endif  // DEVCTL_BIN

}  // namespace
