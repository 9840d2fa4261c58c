#include "client/commands/mpsk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "client/commands/router.h"

namespace strandel::client {
namespace {

json::Object Parse(std::string_view text, bool doubles = true) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  json::Value value = std::move(*v);
  if (doubles) json::NumbersToDoubles(value);
  return value.as_object();
}

TEST(MpskUpdateTest, SummarisesEntriesAndDistinctVlans) {
  struct Case {
    const char* data;
    std::string ssid;
    bool fullSync;
    int64_t entries;
    int64_t vlans;
  };
  const std::vector<Case> cases = {
      {R"({"ssid":"Corp","full_sync":true,"entries":[{"vlan-id":10},{"vlan-id":10.0},{"vlan-id":20},{"vlan-id":"30"}]})",
       "Corp", true, 4, 2},
      {R"({"ssid":"x","entries":[{"vlan-id":10.9},{"vlan-id":10},{"vlan-id":-0.5},{"vlan-id":0}]})", "x",
       false, 4, 2},
      {R"({"entries":["a",5,null,{"vlan-id":7},{"VLAN-ID":8},{}]})", "", false, 6, 1},
      {R"({"ssid":5,"full_sync":"true","entries":{"vlan-id":1}})", "", false, 0, 0},
      {R"({})", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool doubles : {true, false}) {
      const MpskSummary s = parseMpskUpdate(Parse(c.data, doubles));
      EXPECT_EQ(s.SSID, c.ssid) << c.data;
      EXPECT_EQ(s.fullSync, c.fullSync) << c.data;
      EXPECT_EQ(s.entries, c.entries) << c.data;
      EXPECT_EQ(s.distinctVlans, c.vlans) << c.data << " doubles=" << doubles;
    }
  }
}

TEST(MpskUpdateTest, LogsOneSummaryLineWithTheSsidQuoted) {
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view l) { lines.emplace_back(l); }, "[SN1] ", false);
  handleMpskUpdate(Parse(R"({"ssid":"Guest \"5G\"\\\n","entries":[{"vlan-id":3}]})"), log);
  handleMpskUpdate(Parse(R"({"ssid":"Corp","full_sync":true})"), log);
  EXPECT_THAT(
      lines,
      ::testing::ElementsAre(
          "[SN1] Received mpsk_update (incremental) for SSID \"Guest \\\"5G\\\"\\\\\\n\": 1 entries, "
          "1 distinct vlan(s)\n",
          "[SN1] Received mpsk_update (full_sync) for SSID \"Corp\": 0 entries, 0 distinct vlan(s)\n"));
}

TEST(ServerCommandLogTest, RoutesTypesExactlyAndFormatsTheLoggedOnes) {
  struct Case {
    const char* type;
    const char* data;
    ServerCommandRoute route;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"", "{}", ServerCommandRoute::kIgnore, std::nullopt},
      {"push_state", "{}", ServerCommandRoute::kPushState, std::nullopt},
      {"mpsk_update", "{}", ServerCommandRoute::kMpskUpdate, std::nullopt},
      {"run_shell_command", "{}", ServerCommandRoute::kRunShellCommand, std::nullopt},
      {"led_control", R"({"pattern":"blink","b":[1,"x",2.5],"a":{"on":true,"z":null}})",
       ServerCommandRoute::kLedControl,
       "Received led_control: map[a:map[on:true z:<nil>] b:[1 x 2.5] pattern:blink]"},
      {"led_control", "{}", ServerCommandRoute::kLedControl, "Received led_control: map[]"},
      {"push_neighbor_list", R"({"list":[1]})", ServerCommandRoute::kPushNeighborList,
       "Received push_neighbor_list"},
      {"reboot", "{}", ServerCommandRoute::kUnknown, "Unknown server command type: reboot"},
      {"Push_State", "{}", ServerCommandRoute::kUnknown, "Unknown server command type: Push_State"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteServerCommand(c.type), c.route) << c.type;
    EXPECT_EQ(ServerCommandLogLine(c.type, Parse(c.data)), c.line) << c.type;
  }
}

}  // namespace
}  // namespace strandel::client
