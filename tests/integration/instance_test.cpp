// Two agents on one device, and stopping a fleet whose devices are still
// enrolling, with the real binary: a second agent (or fleet) on a
// certificate folder in use leaves at once without touching the first
// one's files, and SIGTERM ends a fleet within seconds even while the CA
// answers 502 and the enrolments wait to retry.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

namespace {

using namespace std::chrono_literals;
using strandel::itest::Count;
using strandel::itest::Proc;
using strandel::testing::TempDir;

constexpr char kRefused[] = "Another strandel agent is already running with certificate directory ";

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("uci", "exit 1");
    root_.Write("etc/openwrt_release", "DISTRIB_RELEASE='23.05.0'\n");
  }

  void WriteConfig(const std::string& connection) {
    work_.Write("wss_config.json",
                R"({"ap":{"serial_number":"INSTAP","mac_address":"02:5a:00:00:00:10","model":"TestAP",)"
                R"("device_type":"access_point"})" +
                    connection + "}");
  }

  std::unique_ptr<Proc> Start(bool fleet, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{STRANDEL_BIN, "-config", work_.Join("wss_config.json"), "-cert-dir",
                                  certs_};
    if (fleet) argv.insert(argv.end(), {"-fleet", "2", "-fleet-rate", "50"});
    env.push_back("PATH=" + tools_.Dir() + ":/usr/bin:/bin");
    env.push_back("STRANDEL_DEVICE_ROOT=" + root_.Path());
    return std::make_unique<Proc>(argv, work_.Path(), env, false);
  }

  std::pair<int, std::string> Status() {
    Proc p({STRANDEL_BIN, "-status"}, work_.Path(), {"STRANDEL_DEVICE_ROOT=" + root_.Path()}, false);
    const int rc = p.Wait(10s);
    return {rc, p.Out() + p.Err()};
  }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  const std::string certs_ = work_.Join("certs");
};

TEST_F(InstanceTest, SecondAgentOnTheSameCertificateFolderLeavesAtOnce) {
  // A controller that refuses every connection: the first agent's runs
  // fail and it waits a minute between them, alive all the while.
  WriteConfig(R"(,"connection":{"host":"127.0.0.1:1","port":1})");
  struct Case {
    const char* name;
    bool firstFleet;
    bool secondFleet;
  };
  const Case cases[] = {
      {"agent beside an agent", false, false},
      {"fleet beside an agent", false, true},
      {"agent beside a fleet", true, false},
      {"fleet beside a fleet", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Start(c.firstFleet);
    ASSERT_TRUE(first->WaitFor(c.firstFleet ? "Starting a fleet of 2" : "Starting Strandel for ", 20s, true))
        << first->Err();
    // What the first agent may be writing this very moment; the second must
    // not sweep it.
    const std::string inFlight = root_.Write("etc/config/network.tmp.Ab12Cd", "half a file");

    auto second = Start(c.secondFleet);
    EXPECT_EQ(second->Wait(15s), 1) << second->Err();
    EXPECT_EQ(Count(second->Err(), kRefused + certs_ + ", exiting"), 1u) << second->Err();
    EXPECT_EQ(second->Err().find("Starting"), std::string::npos) << second->Err();
    EXPECT_TRUE(std::filesystem::exists(inFlight));

    if (!c.firstFleet) {
      auto [rc, text] = Status();
      EXPECT_EQ(rc, 0) << "the first agent's status was lost: " << text;
      EXPECT_NE(text.find(", running)"), std::string::npos) << text;
    }
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(15s), 0) << first->Err();
    if (!c.firstFleet) {
      // The owner removes its file at an orderly stop.
      EXPECT_FALSE(std::filesystem::exists(root_.Join("var/run/strandel.status.json")));
      EXPECT_EQ(Status().first, 1);
    }
    // The next agent is the only one, and sweeps what was left.
    auto next = Start(false);
    ASSERT_TRUE(next->WaitFor("Starting Strandel for ", 20s, true)) << next->Err();
    EXPECT_FALSE(std::filesystem::exists(inFlight));
    EXPECT_EQ(
        Count(next->Err(), "Removed stale temporary file " + inFlight + " (left by an interrupted write)"),
        1u)
        << next->Err();
    next->Signal(SIGTERM);
    EXPECT_EQ(next->Wait(15s), 0) << next->Err();
  }
}

#ifdef DEVCTL_BIN
TEST_F(InstanceTest, FleetStopsWithinSecondsWhileItsDevicesWaitToRetryEnrolment) {
  // The CA answers 502 for every request: each device waits 2, 4, 8, 16 and
  // 32 s between its tries, a minute in all.
  const auto devctl =
      strandel::itest::StartDevctl(work_.Join("devctl"), work_.Path(), {"--cacerts-faults", "502*50"});
  ASSERT_GT(strandel::itest::DevctlPort(*devctl), 0) << devctl->Err();
  const std::string port = std::to_string(strandel::itest::DevctlPort(*devctl));
  WriteConfig(R"(,"connection":{"host":"127.0.0.1:)" + port + R"(","endpoints":["127.0.0.1"],"port":)" +
              port + R"(,"path":"/cable"})");
  // Real time: the waits are what the stop must cut short.
  auto fleet = Start(true);
  ASSERT_TRUE(fleet->WaitFor("retrying CA cert retrieval in 4s (attempt 2/5)", 30s, false, 2))
      << fleet->Out();
  fleet->Signal(SIGTERM);
  EXPECT_EQ(fleet->Wait(10s), 0) << fleet->Err();
  EXPECT_EQ(Count(fleet->Err(), "Shutdown signal received"), 1u) << fleet->Err();
  EXPECT_NE(
      fleet->Err().find("Fleet: 2 devices: 0 connected, 0 connecting, 0 enrolling, 0 backing off, 2 stopped"),
      std::string::npos)
      << fleet->Err();
}
#endif

}  // namespace
