// The monitoring loop of a client without a connection: which reports the
// pushed state lets through, when the first of them comes, and how the loop
// ends. Batches stay in the client's data queue (no writer runs), the send
// step's log lines tell what they held. The fixed periods run at a hundredth
// of their length (STRANDEL_TEST_TIME_SCALE, unless the caller set it).

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing_time.h"
#include "client/client.h"

namespace {

namespace json = strandel::json;
using strandel::base::OneShot;
using strandel::client::Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Read once per process, so it is set before any test runs.
const bool kScaled = [] {
  ::setenv("STRANDEL_TEST_TIME_SCALE", "0.01", 0);
  return true;
}();

struct Lines {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> lines;

  void Add(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(Clock::now(), std::string(line));
  }
  // Lines containing `text`, with the moment each was logged.
  std::vector<Clock::time_point> Find(const std::string& text) {
    std::lock_guard lock(mu);
    std::vector<Clock::time_point> out;
    for (const auto& [t, l] : lines) {
      if (l.find(text) != std::string::npos) out.push_back(t);
    }
    return out;
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [t, l] : lines) out += l;
    return out;
  }
};

// A client whose loop runs on its own thread from construction.
struct Running {
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::unique_ptr<Client> client;
  OneShot stop;
  std::thread loop;
  Clock::time_point started;

  explicit Running(const std::string& pushed) {
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "MON1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = "access_point";
    // Far beyond the test: neither telemetry nor pings get in the way.
    cfg->Monitoring.HealthStateInterval = 3600;
    cfg->Monitoring.WebSocketKeepalive = 3600;
    strandel::client::ClientOptions options;
    options.logSink = [log = log](std::string_view line) { log->Add(line); };
    client = std::make_unique<Client>(cfg, options);
    auto data = json::Parse(pushed);
    EXPECT_TRUE(data && data->is_object()) << pushed;
    if (data && data->is_object()) client->deviceState().Update(data->as_object());
    started = Clock::now();
    loop = std::thread([this] { client->monitoringLoop(stop); });
  }
  ~Running() {
    stop.Fire();
    if (loop.joinable()) loop.join();
  }
};

TEST(MonitoringLoopTest, PushedStateGatesEachReport) {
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
      {"client pings without a test VLAN", R"({"client_experience_pings":true,"client_experience_ping_targets":["1.1.1.1","8.8.8.8"]})",
       {},
       {"Sent batch"}},
      {"client pings with a test VLAN",
       R"({"client_experience_pings":true,"client_experience_ping_targets":["1.1.1.1","8.8.8.8"],"test_vlan_id":7})",
       {"Sent batch of 2 ingests [client_experience_ping_result, client_experience_ping_result]\n"},
       {experience}},
      {"radius downstream port", "{" + radius + "}", {"Sent batch of 1 ingests [hostapd_health_check]\n"}, {"ping_result"}},
      {"802.11k", R"({"ieee80211k_enabled":true})", {"Sent batch of 1 ingests [rrm_scan_dump]\n"}, {"hostapd"}},
      {"wifi scan every 30 s", R"({"wifi_scan_enabled":true,"wifi_scan_interval":30})",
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
    Lines& log = *runs[i]->log;
    for (const auto& e : cases[i].expected) EXPECT_FALSE(log.Find(e).empty()) << e << "\n" << log.All();
    for (const auto& a : cases[i].absent) EXPECT_TRUE(log.Find(a).empty()) << a << "\n" << log.All();
    EXPECT_EQ(runs[i]->client->pendingData(), log.Find("Sent batch").size());
  }
  // No state-gated report comes before its interval has passed since the
  // loop started (60 s for pings, 300 s for the RRM scan, scaled).
  auto first = [&](size_t i, const std::string& text) { return runs[i]->log->Find(text).front() - runs[i]->started; };
  if (!runs[1]->log->Find(experience).empty()) {
    EXPECT_GE(first(1, experience), 600ms);
  }
  if (!runs[5]->log->Find("rrm_scan_dump").empty()) {
    EXPECT_GE(first(5, "rrm_scan_dump"), 3000ms);
  }
}

TEST(MonitoringLoopTest, EndsPromptlyOnStop) {
  Running run("{}");
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  run.stop.Fire();
  run.loop.join();
  EXPECT_LT(Clock::now() - asked, 500ms);
  const std::string log = run.log->All();
  EXPECT_NE(log.find("[MON1] 🔄 Starting monitoring loop (telemetry interval: 3600s, keepalive: 3600s)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[MON1] 🛑 Monitoring loop: context cancelled\n"), std::string::npos) << log;
}

TEST(SendGeneratedItemsTest, OneBatchPerCallNamingOnlyTextCommands) {
  struct Case {
    const char* name;
    const char* items;  // a JSON list of generated items
    const char* logged;  // "" when nothing may be queued or logged
  };
  const Case cases[] = {
      {"nothing to send", "[]", ""},
      {"names in order", R"([{"command":"a","shell":"sh","exit_code":0,"output":"x"},{"command":"b","output":{"k":1}}])",
       "[MON1] Sent batch of 2 ingests [a, b]\n"},
      {"missing or non-text commands are sent but not named",
       R"([{"shell":"sh","exit_code":0},{"command":7,"output":null},{"command":"","output":"y"},{"command":"c"}])",
       "[MON1] Sent batch of 4 ingests [c]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "MON1";
    auto log = std::make_shared<Lines>();
    strandel::client::ClientOptions options;
    options.logSink = [log](std::string_view line) { log->Add(line); };
    Client client(cfg, options);
    auto items = json::Parse(c.items);
    ASSERT_TRUE(items && items->is_array());
    OneShot stop;
    client.sendGeneratedItems(stop, std::vector<json::Value>(items->as_array().begin(), items->as_array().end()));
    EXPECT_EQ(log->All(), c.logged);
    EXPECT_EQ(client.pendingData(), std::string(c.logged).empty() ? 0u : 1u);
  }
}

}  // namespace
