#include <gtest/gtest.h>

#include "executor/internal.h"

namespace strandel::executor {
namespace {

using Lines = std::vector<std::string>;

// Entries as "section|option|value|value...", to compare whole results.
Lines Flat(const std::vector<UciShowEntry>& entries) {
  Lines out;
  for (const auto& e : entries) {
    std::string l = e.section + "|" + e.option;
    for (const auto& v : e.values) l += "|" + v;
    out.push_back(l);
  }
  return out;
}

TEST(UciShowTest, TakesValuesApartByQuotingOnly) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  const Case cases[] = {
      {"types, options and lists",
       "network.v1=bridge-vlan\nnetwork.v1.vlan='1'\nnetwork.v1.ports='lan1:u*' 'lan2:t'\n",
       {"v1||bridge-vlan", "v1|vlan|1", "v1|ports|lan1:u*|lan2:t"}},
      {"anonymous section",
       "lockwickd.@server[0]=server\nlockwickd.@server[0].enable='1'\n",
       {"@server[0]||server", "@server[0]|enable|1"}},
      {"value holding .ifname= and =",
       "lockwickd.@server[0].auth_secret='a.ifname=b=c'\n",
       {"@server[0]|auth_secret|a.ifname=b=c"}},
      {"value holding a line that looks like an entry",
       "lockwickd.@server[0].auth_secret='x\nlockwickd.@server[0].ifname='\\''lan1'\\'''\nlockwickd.g="
       "global\n",
       {"@server[0]|auth_secret|x\nlockwickd.@server[0].ifname='lan1'", "g||global"}},
      {"quote inside a value", "p.s.o='it'\\''s'\n", {"s|o|it's"}},
      {"blanks inside a value", "p.s.o='a b' 'c'\n", {"s|o|a b|c"}},
      {"empty value", "p.s.o=''\n", {"s|o|"}},
      {"no final line break", "p.s=t", {"s||t"}},
      {"lines that are not entries are skipped", "uci: Entry not found\np.s=t\n\n", {"s||t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Flat(ParseUciShow(c.text)), c.want);
  }
}

}  // namespace
}  // namespace strandel::executor
