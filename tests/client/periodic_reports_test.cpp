// The periodic reports of a simulated access point without a connection:
// which reports the pushed state lets through, when the first of them
// comes, and how they end. Batches stay with the fake session, the send
// step's log lines tell what they held. The fixed periods run at a hundredth
// of their length (STRANDEL_TEST_TIME_SCALE, unless the caller set it).

#include "client/tasks/periodic_reports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing_time.h"
#include "client/reports.h"
#include "client/simulated_access_point.h"
#include "client/tasks/scheduler.h"
#include "fake_link.h"

namespace {

namespace json = strandel::json;
namespace client = strandel::client;
using strandel::testing::FakeLink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Read once per process, so it is set before any test runs.
const bool kScaled = [] {
  ::setenv("STRANDEL_TEST_TIME_SCALE", "0.01", 0);
  return true;
}();

// A simulated access point's periodic reports on a scheduler of their own,
// run on a thread from construction.
struct Running {
  FakeLink link{"[MON1] "};
  std::shared_ptr<strandel::config::Config> cfg = std::make_shared<strandel::config::Config>();
  strandel::state::DeviceState pushed;
  strandel::base::OneShot end;
  strandel::base::Waker waker;
  strandel::base::OneShot::Subscription stopSub;
  std::unique_ptr<client::SimulatedAccessPoint> side;
  std::unique_ptr<client::Scheduler> scheduler;
  std::unique_ptr<client::PeriodicReports> reports;
  std::thread loop;
  Clock::time_point started;

  explicit Running(const std::string& state) {
    cfg->AP.SerialNumber = "MON1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = "access_point";
    // Far beyond the test: neither telemetry nor pings get in the way.
    cfg->Monitoring.HealthStateInterval = 3600;
    cfg->Monitoring.WebSocketKeepalive = 3600;
    auto data = json::Parse(state);
    EXPECT_TRUE(data && data->is_object()) << state;
    if (data && data->is_object()) pushed.Update(data->as_object());
    stopSub = link.stop.Subscribe(&waker);
    started = Clock::now();
    side = std::make_unique<client::SimulatedAccessPoint>(*cfg, end, started);
    scheduler = std::make_unique<client::Scheduler>(waker);
    reports = std::make_unique<client::PeriodicReports>(link, *scheduler, *cfg,
                                                        side->PeriodicReports(link, pushed));
    loop = std::thread([this] { scheduler->Run([this] { return link.stop.Fired(); }); });
  }
  void Stop() {
    link.stop.Fire();
    if (loop.joinable()) loop.join();
    reports.reset();
  }
  ~Running() { Stop(); }
};

TEST(PeriodicReportsTest, PushedStateGatesEachReport) {
  ASSERT_TRUE(kScaled);
  ASSERT_EQ(strandel::base::TestTimeScale(), 0.01) << "run without STRANDEL_TEST_TIME_SCALE set";
  const std::string experience = "Sent batch of 1 ingests [client_experience_ping_result]\n";
  struct Case {
    const char* name;
    std::string pushed;
    std::vector<std::string> expected;  // each logged at least once
    std::vector<std::string> absent;    // never logged
  };
  const std::string radius = R"("downstream_port_config":{"lan1":{"mode":"radius"}})";
  const std::vector<Case> cases{
      {"nothing enabled", "{}", {}, {"Sent batch"}},
      {"underlay pings", R"({"underlay_gateway_pings":true})", {experience}, {"ingests [rrm", "hostapd"}},
      {"client pings without a test VLAN",
       R"({"client_experience_pings":true,"client_experience_ping_targets":["1.1.1.1","8.8.8.8"]})",
       {},
       {"Sent batch"}},
      {"client pings with a test VLAN",
       R"({"client_experience_pings":true,"client_experience_ping_targets":["1.1.1.1","8.8.8.8"],"test_vlan_id":7})",
       {"Sent batch of 2 ingests [client_experience_ping_result, client_experience_ping_result]\n"},
       {experience}},
      {"radius downstream port",
       "{" + radius + "}",
       {"Sent batch of 1 ingests [hostapd_health_check]\n"},
       {"ping_result"}},
      {"802.11k",
       R"({"ieee80211k_enabled":true})",
       {"Sent batch of 1 ingests [rrm_scan_dump]\n"},
       {"hostapd"}},
      {"wifi scan every 30 s",
       R"({"wifi_scan_enabled":true,"wifi_scan_interval":30})",
       {"Sent batch of 1 ingests [wifiscan_raw]\n"},
       {"rrm"}},
  };
  // All clients run side by side: the slowest report (the RRM scan, first
  // due 3 s after the start) sets the length of the whole test.
  std::vector<std::unique_ptr<Running>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Running>(c.pushed));
  std::this_thread::sleep_for(3500ms);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    FakeLink& link = runs[i]->link;
    for (const auto& e : cases[i].expected)
      EXPECT_FALSE(link.LoggedAt(e).empty()) << e << "\n" << link.Logged();
    for (const auto& a : cases[i].absent) EXPECT_TRUE(link.LoggedAt(a).empty()) << a << "\n" << link.Logged();
    EXPECT_EQ(link.Batches().size(), link.LoggedAt("Sent batch").size());
  }
  // No state-gated report comes before its interval has passed since the
  // loop started (60 s for pings, 300 s for the RRM scan, scaled).
  auto first = [&](size_t i, const std::string& text) {
    return runs[i]->link.LoggedAt(text).front() - runs[i]->started;
  };
  if (!runs[1]->link.LoggedAt(experience).empty()) {
    EXPECT_GE(first(1, experience), 600ms);
  }
  if (!runs[5]->link.LoggedAt("rrm_scan_dump").empty()) {
    EXPECT_GE(first(5, "rrm_scan_dump"), 3000ms);
  }
}

TEST(PeriodicReportsTest, EndsPromptlyOnStop) {
  Running run("{}");
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  run.Stop();
  EXPECT_LT(Clock::now() - asked, 500ms);
  const std::string log = run.link.Logged();
  EXPECT_NE(log.find("[MON1] 🔄 Starting monitoring loop (telemetry interval: 3600s, keepalive: 3600s)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[MON1] 🛑 Monitoring loop: context cancelled\n"), std::string::npos) << log;
}

TEST(SendItemsTest, OneBatchPerCallNamingOnlyTextCommands) {
  struct Case {
    const char* name;
    const char* items;   // a JSON list of generated items
    const char* logged;  // "" when nothing may be queued or logged
  };
  const Case cases[] = {
      {"nothing to send", "[]", ""},
      {"names in order",
       R"([{"command":"a","shell":"sh","exit_code":0,"output":"x"},{"command":"b","output":{"k":1}}])",
       "[MON1] Sent batch of 2 ingests [a, b]\n"},
      {"missing or non-text commands are sent but not named",
       R"([{"shell":"sh","exit_code":0},{"command":7,"output":null},{"command":"","output":"y"},{"command":"c"}])",
       "[MON1] Sent batch of 4 ingests [c]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink link("[MON1] ");
    auto items = json::Parse(c.items);
    ASSERT_TRUE(items && items->is_array());
    client::SendItems(link, std::vector<json::Value>(items->as_array().begin(), items->as_array().end()));
    EXPECT_EQ(link.Logged(), c.logged);
    EXPECT_EQ(link.Batches().size(), std::string(c.logged).empty() ? 0u : 1u);
  }
}

}  // namespace
