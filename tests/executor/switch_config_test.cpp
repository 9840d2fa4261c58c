#include "executor/switch_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace strandel::executor {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes";

json::Object ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  json::Value value = std::move(*v);
  // Pushed data arrives with every number as a double.
  json::NumbersToDoubles(value);
  return value.as_object();
}

// Device tools replaced by recorders of their exact argument lists; init
// scripts live under a fixture device root. The delete pipeline's shell is
// recorded too, so these tests see the pipeline text and nothing it would run.
class SwitchConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_ARGV_LOG", log_.c_str(), 1);
    for (const char* tool : {"ip", "bridge", "poectl", "ubus", "uci", "sh"})
      InstallRecorder(tools_.Dir() + "/" + tool);
    root_.MakeDir("etc/init.d");
    for (const char* script : {"lockwick", "lldpd"})
      InstallRecorder(root_.Join(std::string("etc/init.d/") + script));
  }
  void TearDown() override { ::unsetenv("FAKE_ARGV_LOG"); }

  static void InstallRecorder(const std::string& path) {
    fs::copy_file(kFakes + "/argv_recorder", path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
  }

  void Apply(std::string_view configuration) {
    applyConfiguration(ParseObject(configuration), runner_, base::DeviceRoot(root_.Path()), logger_);
  }

  std::vector<Argv> Calls() const {
    std::vector<Argv> calls;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) {
      Argv argv;
      size_t start = 0;
      for (size_t sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1) {
        argv.push_back(line.substr(start, sep - start));
      }
      calls.push_back(std::move(argv));
    }
    return calls;
  }

  testing::TempDir scratch_;
  testing::TempDir root_;
  testing::FakeTools tools_;
  std::string log_ = scratch_.Join("argv.log");
  base::ProcessRunner runner_;
  std::vector<std::string> lines_;
  base::Logger logger_{[this](std::string_view l) { lines_.emplace_back(l.substr(0, l.size() - 1)); }, "",
                       false};
};

const Argv kDeletePipeline = {"sh", "-c", std::string(kDeleteBridgeVlansPipeline)};
const Argv kCommitNetwork = {"uci", "commit", "network"};
const Argv kNetworkReload = {"ubus", "call", "network", "reload"};
const Argv kLldpdReload = {"/etc/init.d/lldpd", "reload"};

TEST_F(SwitchConfigTest, RebuildsVlanSectionsWithMembersInPortOrder) {
  Apply(R"({"ports":{
      "lan1":{"untagged_vlan":10},
      "lan2":{"tagged_vlans":[10,"20"]}}})");
  EXPECT_THAT(
      Calls(),
      ElementsAre(
          kDeletePipeline, Argv{"uci", "set", "network.v10=bridge-vlan"},
          Argv{"uci", "set", "network.v10.device=switch"}, Argv{"uci", "set", "network.v10.vlan=10"},
          Argv{"uci", "add_list", "network.v10.ports=switch:t"},
          Argv{"uci", "add_list", "network.v10.ports=lan1:u*"},
          Argv{"uci", "add_list", "network.v10.ports=lan2:t"}, Argv{"uci", "set", "network.v20=bridge-vlan"},
          Argv{"uci", "set", "network.v20.device=switch"}, Argv{"uci", "set", "network.v20.vlan=20"},
          Argv{"uci", "add_list", "network.v20.ports=switch:t"},
          Argv{"uci", "add_list", "network.v20.ports=lan2:t"}, kCommitNetwork, kNetworkReload, kLldpdReload));
  EXPECT_THAT(lines_, ElementsAre("Applying PVID 10 to lan1", "Applying Tagged VID 10 to lan2",
                                  "Applying Tagged VID 20 to lan2"));
}

TEST_F(SwitchConfigTest, PortSettingsRunTheirToolsWithWholeArguments) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<Argv> calls;
  };
  const std::vector<Case> cases = {
      {"admin down",
       R"({"ports":{"lan1":{"admin_status":"down"}}})",
       {{"ip", "link", "set", "lan1", "down"}}},
      {"admin empty", R"({"ports":{"lan1":{"admin_status":""}}})", {{"ip", "link", "set", "lan1", ""}}},
      {"admin not text", R"({"ports":{"lan1":{"admin_status":1}}})", {}},
      {"poe lan12", R"({"ports":{"lan12":{"poe_status":"enable"}}})", {{"poectl", "enable", "12"}}},
      {"poe eth0", R"({"ports":{"eth0":{"poe_status":"enable"}}})", {{"poectl", "enable", "eth0"}}},
      {"poe bare lan", R"({"ports":{"lan":{"poe_status":"disable"}}})", {{"poectl", "disable", ""}}},
      {"poe capital", R"({"ports":{"lan1":{"poe_status":"Enable"}}})", {}},
      {"poe empty", R"({"ports":{"lan1":{"poe_status":""}}})", {}},
      {"bpdu on",
       R"({"ports":{"lan4":{"stp_bpdu_guard":true}}})",
       {{"bridge", "link", "set", "dev", "lan4", "guard", "on"}}},
      {"bpdu off",
       R"({"ports":{"lan4":{"stp_bpdu_guard":false}}})",
       {{"bridge", "link", "set", "dev", "lan4", "guard", "off"}}},
      {"bpdu not bool", R"({"ports":{"lan4":{"stp_bpdu_guard":"on"}}})", {}},
      {"edge only",
       R"({"ports":{"lan3":{"stp_edge_port":true}}})",
       {{"uci", "set", "network.lan3.edge=1"},
        kDeletePipeline,
        kCommitNetwork,
        kNetworkReload,
        kLldpdReload}},
      {"edge off",
       R"({"ports":{"lan3":{"stp_edge_port":false}}})",
       {{"uci", "set", "network.lan3.edge=0"},
        kDeletePipeline,
        kCommitNetwork,
        kNetworkReload,
        kLldpdReload}},
      {"mac auth",
       R"({"ports":{"lan1":{"radius_authentication":"mac_auth"}}})",
       {{"uci", "set", "lockwick.lan1.guards=mab"},
        {"uci", "commit", "lockwick"},
        {"/etc/init.d/lockwick", "reload"}}},
      {"dot1x",
       R"({"ports":{"lan1":{"radius_authentication":"dot1x"}}})",
       {{"uci", "set", "lockwick.lan1.guards=mab"},
        {"uci", "commit", "lockwick"},
        {"/etc/init.d/lockwick", "reload"}}},
      {"auth none clears",
       R"({"ports":{"lan1":{"radius_authentication":"none"}}})",
       {{"uci", "set", "lockwick.lan1.guards="},
        {"uci", "commit", "lockwick"},
        {"/etc/init.d/lockwick", "reload"}}},
      {"auth empty clears",
       R"({"ports":{"lan1":{"radius_authentication":""}}})",
       {{"uci", "set", "lockwick.lan1.guards="},
        {"uci", "commit", "lockwick"},
        {"/etc/init.d/lockwick", "reload"}}},
      {"all on one port in order",
       R"({"ports":{"lan2":{"tagged_vlans":[30],"untagged_vlan":"20","radius_authentication":"mac_auth",
           "stp_edge_port":true,"stp_bpdu_guard":true,"poe_status":"disable","admin_status":"up"}}})",
       {{"ip", "link", "set", "lan2", "up"},
        {"poectl", "disable", "2"},
        {"bridge", "link", "set", "dev", "lan2", "guard", "on"},
        {"uci", "set", "network.lan2.edge=1"},
        {"uci", "set", "lockwick.lan2.guards=mab"},
        {"uci", "commit", "lockwick"},
        {"/etc/init.d/lockwick", "reload"},
        kDeletePipeline,
        {"uci", "set", "network.v20=bridge-vlan"},
        {"uci", "set", "network.v20.device=switch"},
        {"uci", "set", "network.v20.vlan=20"},
        {"uci", "add_list", "network.v20.ports=switch:t"},
        {"uci", "add_list", "network.v20.ports=lan2:u*"},
        {"uci", "set", "network.v30=bridge-vlan"},
        {"uci", "set", "network.v30.device=switch"},
        {"uci", "set", "network.v30.vlan=30"},
        {"uci", "add_list", "network.v30.ports=switch:t"},
        {"uci", "add_list", "network.v30.ports=lan2:t"},
        kCommitNetwork,
        kNetworkReload,
        kLldpdReload}},
      {"vlan 1, 0, empty and null write nothing",
       R"({"ports":{"lan1":{"untagged_vlan":1},"lan2":{"untagged_vlan":"0"},"lan3":{"untagged_vlan":""},
           "lan4":{"untagged_vlan":null,"tagged_vlans":[1,"1",0,true,{}]},"lan5":{"tagged_vlans":"10"}}})",
       {}},
      {"member that is not an object",
       R"({"ports":{"lan1":"down","lan2":{"admin_status":"down"}}})",
       {{"ip", "link", "set", "lan2", "down"}}},
      {"ports absent", R"({"uuid":"x"})", {}},
      {"ports not an object", R"({"ports":[{"admin_status":"down"}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    Apply(c.config);
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(SwitchConfigTest, NamesThatWouldRetargetUciArgumentsAreNotWritten) {
  Apply(R"({"ports":{
      "lan1.proto=static":{"admin_status":"down","stp_edge_port":true,"radius_authentication":"mac_auth"},
      "lan2":{"untagged_vlan":"10.proto=x","tagged_vlans":["@device[0]",30]}}})");
  // The tools that take the name as a whole argument still run; nothing
  // addresses a UCI option through the odd names.
  EXPECT_THAT(Calls(), ElementsAre(Argv{"ip", "link", "set", "lan1.proto=static", "down"}, kDeletePipeline,
                                   Argv{"uci", "set", "network.v30=bridge-vlan"},
                                   Argv{"uci", "set", "network.v30.device=switch"},
                                   Argv{"uci", "set", "network.v30.vlan=30"},
                                   Argv{"uci", "add_list", "network.v30.ports=switch:t"},
                                   Argv{"uci", "add_list", "network.v30.ports=lan2:t"}, kCommitNetwork,
                                   kNetworkReload, kLldpdReload));
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("\"lan1.proto=static\""), HasSubstr("\"10.proto=x\""),
                                  HasSubstr("\"@device[0]\""), "Applying Tagged VID 30 to lan2"));
}

TEST(VlanIdentifierTest, TextsAsTheyStandNumbersRoundedHalfToEven) {
  struct Case {
    json::Value in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::Value("30"), "30"},        {json::Value(" 7"), " 7"},
      {json::Value(10.0), "10"},        {json::Value(10.5), "10"},
      {json::Value(11.5), "12"},        {json::Value(10.4999), "10"},
      {json::Value(4094.6), "4095"},    {json::Value(0.5), "0"},
      {json::Value(1.5), "2"},          {json::Value(int64_t{7}), "7"},
      {json::Value(uint64_t{8}), "8"},  {json::Value(1e20), "100000000000000000000"},
      {json::Value(true), ""},          {json::Value(nullptr), ""},
      {json::Value(json::Array{}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VlanIdentifier(c.in), c.want) << json::Write(c.in);
  }
  EXPECT_FALSE(UsableVlan(""));
  EXPECT_FALSE(UsableVlan("0"));
  EXPECT_FALSE(UsableVlan("1"));
  EXPECT_TRUE(UsableVlan("01"));
  EXPECT_TRUE(UsableVlan("2"));
}

// ---- root password hash -----------------------------------------------------

class RootHashTest : public SwitchConfigTest {
 protected:
  static constexpr const char* kShadow =
      "rootx:$1$keep:19000:0:99999:7:::\n"
      "root:$1$old$abc:19000:0:99999:7:::\n"
      "daemon:*:0:0:99999:7:::\n"
      "nobody:*:0:0:99999:7:::";  // no final newline: it must stay that way

  void SetUp() override {
    SwitchConfigTest::SetUp();
    root_.Write("etc/shadow", kShadow, 0640);
  }
  std::string Shadow() const { return root_.Read("etc/shadow"); }
  void ApplyHash(const std::string& hashJson) {
    Apply(R"({"credentials":{"root":{"password_hash":)" + hashJson + "}}}");
  }
  void ExpectNoHashInLog(std::string_view hash) {
    for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr(std::string(hash))));
  }
};

TEST_F(RootHashTest, WritesTheHashLiterallyAndKeepsEveryOtherByte) {
  const std::string hash = R"($6$s|a&l\t$x&y|z\1*)";
  json::Value hashValue(hash);
  ApplyHash(json::Write(hashValue));

  std::string want = kShadow;
  want.replace(want.find("$1$old$abc"), std::string("$1$old$abc").size(), hash);
  EXPECT_EQ(Shadow(), want);
  struct stat st {};
  ASSERT_EQ(::stat(root_.Join("etc/shadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the shadow file is left in /etc: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_.Join("etc")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("init.d", "shadow"));
  EXPECT_THAT(lines_, ElementsAre("🔐 Rotating root password hash"));
  ExpectNoHashInLog("$6$");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(RootHashTest, EveryRootLineWithAFieldAfterTheHashIsRewritten) {
  root_.Write("etc/shadow", "root:a:1\nroot:b\nroot::\n", 0600);
  ApplyHash(R"("$5$new")");
  EXPECT_EQ(Shadow(), "root:$5$new:1\nroot:b\nroot:$5$new:\n");
}

TEST_F(RootHashTest, EmptyOrMissingHashLeavesTheFileAndLogAlone) {
  for (const char* config :
       {R"({"credentials":{"root":{"password_hash":""}}})", R"({"credentials":{"root":{"password_hash":5}}})",
        R"({"credentials":{"root":"x"}})", R"({"credentials":[]})"}) {
    Apply(config);
    EXPECT_EQ(Shadow(), kShadow) << config;
  }
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(RootHashTest, HashThatWouldSplitTheLineIsRefusedAndNotLogged) {
  for (const char* hash : {R"("$1$a:b")", R"("$1$evil\nintruder::0:0:99999:7:::")"}) {
    lines_.clear();
    ApplyHash(hash);
    EXPECT_EQ(Shadow(), kShadow) << hash;
    EXPECT_EQ(lines_.size(), 2u);
    ExpectNoHashInLog("$1$");
    ExpectNoHashInLog("intruder");
  }
}

TEST_F(RootHashTest, MissingShadowFileIsReportedAndTheRestStillRuns) {
  fs::remove(root_.Join("etc/shadow"));
  Apply(R"({"credentials":{"root":{"password_hash":"$1$x"}},"ports":{"lan1":{"admin_status":"up"}}})");
  EXPECT_FALSE(fs::exists(root_.Join("etc/shadow")));
  EXPECT_THAT(lines_, ElementsAre("🔐 Rotating root password hash",
                                  HasSubstr("❌ Failed to rotate root password hash")));
  ExpectNoHashInLog("$1$x");
  EXPECT_THAT(Calls(), ElementsAre(Argv{"ip", "link", "set", "lan1", "up"}));
}

// ---- against a stateful uci -------------------------------------------------

// The delete pipeline runs through the real shell and text tools against
// the fake uci, which keeps a UCI network package under the fixture root.
TEST(SwitchConfigUciTest, DeletePipelineKeepsV1AndRebuildsTheRest) {
  testing::TempDir root;
  testing::FakeTools tools;
  fs::copy_file(kFakes + "/uci", tools.Dir() + "/uci");
  ::chmod((tools.Dir() + "/uci").c_str(), 0755);
  tools.Add("ubus", "exit 0");
  root.Write("etc/init.d/lldpd", "#!/bin/sh\nexit 0\n", 0755);
  root.Write(
      "etc/config/network",
      "config device 'switch'\n\toption name 'switch'\n\toption type 'bridge'\n\n"
      "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n\tlist ports 'switch:t'\n\n"
      "config bridge-vlan 'v10'\n\toption device 'switch'\n\toption vlan '10'\n\tlist ports 'lan9:u*'\n\n"
      "config bridge-vlan 'v99'\n\toption vlan '99'\n\n"
      "config interface 'lan'\n\toption proto 'static'\n");
  ::setenv("FAKE_UCI_ROOT", root.Path().c_str(), 1);
  base::ProcessRunner runner;
  base::Logger logger([](std::string_view) {}, "", false);
  applyConfiguration(ParseObject(R"({"ports":{"lan1":{"untagged_vlan":20,"stp_edge_port":true},
                                              "lan2":{"tagged_vlans":[20]}}})"),
                     runner, base::DeviceRoot(root.Path()), logger);
  ::unsetenv("FAKE_UCI_ROOT");

  const std::string network = root.Read("etc/config/network");
  EXPECT_THAT(network, HasSubstr("config bridge-vlan 'v1'"));
  EXPECT_THAT(network, Not(HasSubstr("'v10'")));
  EXPECT_THAT(network, Not(HasSubstr("'v99'")));
  EXPECT_THAT(network, HasSubstr("config interface 'lan'"));
  EXPECT_THAT(network, HasSubstr("config bridge-vlan 'v20'\n\toption device 'switch'\n\toption vlan '20'\n"
                                 "\tlist ports 'switch:t'\n\tlist ports 'lan1:u*'\n\tlist ports 'lan2:t'\n"));
  // The edge option went to a section that does not exist, which uci
  // refuses; the run went on regardless.
  EXPECT_FALSE(fs::exists(root.Join("tmp/.uci/network")));
}

}  // namespace
}  // namespace strandel::executor
