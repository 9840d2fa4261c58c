#include "config/device_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace strandel::config {
namespace {

const char* KindText(DeviceKind kind) { return kind == DeviceKind::kSwitch ? "switch" : "access point"; }

// The model rules the agent has always applied: the configuration's
// ap.model alone (no board), or the board's model id, model name and
// platform name.
TEST(ClassifyModelTest, SwitchOrAccessPointByModelAndBoard) {
  struct Case {
    std::string model;
    std::string boardModelName;
    std::string boardPlatformName;
    DeviceKind want;
  } cases[] = {
      // ap.model: "switch" or "kvt", anywhere, in any letter case.
      {"Acme KVT-8", "", "", DeviceKind::kSwitch},
      {"tessaly,kvt540c-2qqx", "", "", DeviceKind::kSwitch},
      {"KVT540C-2QQX", "", "", DeviceKind::kSwitch},
      {"Edge SwItCh 8", "", "", DeviceKind::kSwitch},
      {"switch", "", "", DeviceKind::kSwitch},
      {"tessaly,ap", "", "", DeviceKind::kAccessPoint},
      {"ap-200", "", "", DeviceKind::kAccessPoint},
      {"", "", "", DeviceKind::kAccessPoint},
      {"kv-t swtch", "", "", DeviceKind::kAccessPoint},
      {"sw itch", "", "", DeviceKind::kAccessPoint},
      // Board: the model id as above; the model name and platform name
      // count for "switch" only.
      {"x,y", "Edge", "realtek-SWITCH", DeviceKind::kSwitch},
      {"x,y", "Fast Switch 8", "", DeviceKind::kSwitch},
      {"acme,switch-8", "", "", DeviceKind::kSwitch},
      {"cybertan,kvt540c-2qqx", "", "", DeviceKind::kSwitch},
      {"acme,ap", "KVT lookalike", "", DeviceKind::kAccessPoint},
      {"acme,ap", "AP", "kvt-platform", DeviceKind::kAccessPoint},
      {"acme,ap", "AP", "ramips", DeviceKind::kAccessPoint},
      {"", "", "SWITCHDEV", DeviceKind::kSwitch},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(KindText(ClassifyModel(c.model, c.boardModelName, c.boardPlatformName)), KindText(c.want))
        << "model \"" << c.model << "\", name \"" << c.boardModelName << "\", platform \""
        << c.boardPlatformName << "\"";
  }
}

// ap.device_type as the files and the controller spell it: only the exact
// text "switch" is a switch, as every comparison of it always was.
TEST(DeviceTypeNameTest, TextToKindAndBack) {
  struct Case {
    std::string text;
    DeviceKind want;
  } cases[] = {
      {"switch", DeviceKind::kSwitch},       {"access_point", DeviceKind::kAccessPoint},
      {"", DeviceKind::kAccessPoint},        {"Switch", DeviceKind::kAccessPoint},
      {"switch ", DeviceKind::kAccessPoint}, {"weird-type", DeviceKind::kAccessPoint},
  };
  for (const auto& c : cases) EXPECT_STREQ(KindText(KindOfDeviceType(c.text)), KindText(c.want)) << c.text;

  EXPECT_EQ(DeviceTypeName(DeviceKind::kSwitch), "switch");
  EXPECT_EQ(DeviceTypeName(DeviceKind::kAccessPoint), "access_point");
  for (const DeviceKind k : {DeviceKind::kSwitch, DeviceKind::kAccessPoint}) {
    EXPECT_EQ(KindOfDeviceType(DeviceTypeName(k)), k) << KindText(k);
  }
}

}  // namespace
}  // namespace strandel::config
