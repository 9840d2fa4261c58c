#include "devctl/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strandel::devctl {
namespace {

TEST(TargetTest, MatchesDeviceIds) {
  struct Case {
    const char* target;
    const char* device;  // "" is a session that has not subscribed yet
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", "SIM0001", true},        {"*", "", true},                 // every session, as close and drop need
      {"SIM0001", "SIM0001", true},  {"SIM0001", "SIM00011", false},  // an id is not a prefix of a longer one
      {"SIM0001", "SIM000", false},  {"SIM0001", "sim0001", false},   // serials compare exactly
      {"SIM0001", "", false},        {"SIM00*", "SIM0001", true},
      {"SIM00*", "SIM00", true},     {"SIM00*", "SIM0101", false},
      {"SIM00*", "XSIM0001", false},  // a prefix, not a substring
      {"SIM00*", "SIM0", false},      // shorter than the prefix
      {"SIM00*", "", false},          // no device id yet: only "*" reaches it
      {"S*", "SIM0001", true},
  };
  for (const auto& c : cases) {
    auto t = Target::Parse(c.target);
    ASSERT_TRUE(t) << c.target << ": " << t.error().Message();
    EXPECT_EQ(t->Matches(c.device), c.matches) << c.target << " vs \"" << c.device << "\"";
    EXPECT_EQ(t->Text(), c.target);
  }
}

TEST(TargetTest, RefusesTargetsThatCouldOnlyMatchNothing) {
  for (const char* bad : {"", "**", "*SIM", "SIM*01", "SIM**"}) {
    auto t = Target::Parse(bad);
    EXPECT_FALSE(t) << "\"" << bad << "\" was accepted";
  }
}

}  // namespace
}  // namespace strandel::devctl
