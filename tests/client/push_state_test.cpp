// The push_state handler against a fake session: what a pushed state sets
// off on each kind of device (a rebalance, the firmware report, the
// configuration and its diff), and what it leaves alone.

#include "client/commands/push_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/device_context.h"
#include "client/device_side.h"
#include "fake_link.h"
#include "testutil/testutil.h"

namespace {

namespace json = strandel::json;
namespace client = strandel::client;
using strandel::testing::FakeLink;

struct PushCase {
  const char* name;
  const char* deviceType;
  const char* push;                 // the command's data; "" for a command without data
  bool stopped;                     // the stop signal fired before the push
  std::vector<std::string> logged;  // lines expected, in any order
  std::vector<std::string> absent;  // never logged
  size_t batches;                   // batches queued
  std::vector<std::string> reconnects;
};

TEST(PushStateTest, EachPushSetsOffWhatItCarries) {
  const std::string updated = "✅ State updated from Vexlo";
  const std::string received = "📋 Configuration received from Vexlo";
  const std::string diff = "📤 Sent configuration_diff";
  const std::vector<PushCase> cases{
      {"no data", "access_point", "", false, {"⚠️  Push state received with no data"}, {updated}, 0, {}},
      {"state only", "access_point", R"({"ieee80211k_enabled":true})", false, {updated}, {received}, 0, {}},
      {"rebalance to another node",
       "access_point",
       R"({"intended_node":"other.test","configuration":{"a":1}})",
       false,
       {},
       {updated, received},
       0,
       {"rebalance to other.test"}},
      {"already on the intended node",
       "access_point",
       R"({"intended_node":"controller.test"})",
       false,
       {updated},
       {},
       0,
       {}},
      {"access point configuration",
       "access_point",
       R"({"configuration":{"system":{"hostname":"ap"}}})",
       false,
       {updated, received, diff},
       {},
       1,
       {}},
      {"a switch takes the whole push",
       "switch",
       R"({"system":{"hostname":"sw"}})",
       false,
       {updated, received, diff},
       {},
       1,
       {}},
      {"new firmware version",
       "access_point",
       R"({"firmware_version":"2.0.0"})",
       false,
       {updated, "📤 Sent firmware upgrade sequence for 2.0.0 (fail=false)"},
       {},
       1,
       {}},
      {"configuration after the stop",
       "access_point",
       R"({"configuration":{"system":{"hostname":"ap"}}})",
       true,
       {received, "⚠️  Configuration not applied: the session is ending"},
       {diff},
       0,
       {}},
  };
  strandel::testing::FakeTools tools;
  for (const char* tool : {"uci", "ubus", "ip", "bridge", "chpasswd", "poe"}) tools.AddRecorder(tool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<strandel::config::Config>();
    cfg->AP.SerialNumber = "PS1";
    cfg->AP.MACAddress = "aa:bb:cc:00:11:22";
    cfg->AP.DeviceType = c.deviceType;
    cfg->AP.FirmwareVersion = "1.0.0";
    client::DeviceOptions quiet;
    quiet.logSink = [](std::string_view) {};
    client::DeviceContext device(cfg, quiet);
    FakeLink link("[PS1] ");
    strandel::base::OneShot end;
    auto side = client::MakeDeviceSide(device, end, std::chrono::steady_clock::now());
    client::PushState handler(link, device, *side);
    if (c.stopped) link.stop.Fire();
    const std::string push = c.push;
    json::Object data;
    if (!push.empty()) {
      auto parsed = json::Parse(push);
      ASSERT_TRUE(parsed && parsed->is_object()) << push;
      data = parsed->as_object();
    }
    handler.Handle(data, !push.empty());
    const std::string log = link.Logged();
    for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    for (const auto& l : c.absent) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    EXPECT_EQ(link.Batches().size(), c.batches) << log;
    EXPECT_EQ(link.Reconnects(), c.reconnects);
    EXPECT_EQ(log.find("hostname\":\""), std::string::npos) << "pushed values reached the log";
  }
}

}  // namespace
