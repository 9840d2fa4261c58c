#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/shadow.h"
#include "device_fixture.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using testing::FakeSwitch;
using testing::LogCapture;

using Lines = std::vector<std::string>;

constexpr const char* kAuthSecret = "AuthS3cret!";
constexpr const char* kAcctSecret = "AcctS3cret?";

class WiredRadiusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sw_.Package("lockwickd",
                "config server\n\toption enable '0'\n\toption acct_server '10.9.9.9'\n\n"
                "config port 'port_lan7'\n\toption ifname 'lan7'\n\toption auth_mode 'dot1x'\n\n"
                "config port 'port_lan1'\n\toption ifname 'lan1'\n\toption mab '1'\n\n"
                "config global 'global'\n\toption debug '0'\n");
  }
  Status Apply(const std::string& doc, bool enabled = true) {
    auto st = DecodeExpectedState(doc);
    if (!st) return st.error();
    return sw_.MakeExecutor(enabled).ApplyWiredRadius(*st);
  }
  FakeSwitch sw_;
  LogCapture log_;
};

TEST_F(WiredRadiusTest, ConfiguresServerAndReplacesPortSections) {
  ASSERT_TRUE(Apply(std::string(R"({"wired_radius": {"nas-identifier": "nas", "auth-server-addr": "10.0.0.5",
      "auth-server-port": 1812, "auth-server-secret": ")") +
                    kAuthSecret + R"(",
      "acct-server-addr": "10.0.0.6", "acct-server-port": 1813, "acct-server-secret": ")" +
                    kAcctSecret + R"(",
      "mac-address-bypass": true, "reauth-period": 3600},
      "ports": {"lan1": {"radius_authentication": "dot1x"}, "lan2": {"radius_authentication": "mab"},
                "lan3": {"radius_authentication": "DOT1X"}, "lan4": {}}})"));
  const Lines want = {
      "lockwickd.@server[0]=server",
      "lockwickd.@server[0].enable='1'",
      "lockwickd.@server[0].acct_server='10.0.0.6'",
      "lockwickd.@server[0].auth_server='10.0.0.5'",
      "lockwickd.@server[0].auth_port='1812'",
      std::string("lockwickd.@server[0].auth_secret='") + kAuthSecret + "'",
      "lockwickd.@server[0].acct_port='1813'",
      std::string("lockwickd.@server[0].acct_secret='") + kAcctSecret + "'",
      "lockwickd.global=global",
      "lockwickd.global.debug='0'",
      "lockwickd.port_lan1=port",
      "lockwickd.port_lan1.ifname='lan1'",
      "lockwickd.port_lan1.auth_mode='dot1x'",
      "lockwickd.port_lan1.mab='1'",
      "lockwickd.port_lan1.reauth_period='3600'",
      "lockwickd.port_lan2=port",
      "lockwickd.port_lan2.ifname='lan2'",
      "lockwickd.port_lan2.auth_mode='mab'",
      "lockwickd.port_lan2.mab='1'",
      "lockwickd.port_lan2.reauth_period='3600'",
  };
  EXPECT_EQ(sw_.Show("lockwickd"), want);
  EXPECT_FALSE(sw_.Staged("lockwickd"));
  EXPECT_EQ(log_.Lines(), (Lines{"Applying WiredRadius config (Server: 10.0.0.5)",
                                 "Configuring dot1x on lan1", "Configuring mab on lan2"}));
  EXPECT_EQ(sw_.Calls().back(), "/etc/init.d/lockwickd reload");
  EXPECT_EQ(log_.Text().find("S3cret"), std::string::npos);
}

TEST_F(WiredRadiusTest, WithoutAccountingOrBypassWritesNeither) {
  ASSERT_TRUE(Apply(R"({"wired_radius": {"auth-server-addr": "10.0.0.5", "auth-server-port": 1812,
      "auth-server-secret": "x", "acct-server-addr": "", "acct-server-port": 1813, "acct-server-secret": "y",
      "reauth-period": 0}, "ports": {"lan1": {"radius_authentication": "mab"}}})"));
  const auto show = sw_.Show("lockwickd");
  // The accounting server already configured is left as it was.
  EXPECT_NE(std::find(show.begin(), show.end(), "lockwickd.@server[0].acct_server='10.9.9.9'"), show.end());
  for (const auto& l : show) {
    EXPECT_EQ(l.find("acct_port"), std::string::npos) << l;
    EXPECT_EQ(l.find("acct_secret"), std::string::npos) << l;
    EXPECT_EQ(l.find(".mab="), std::string::npos) << l;
  }
  EXPECT_NE(std::find(show.begin(), show.end(), "lockwickd.port_lan1.reauth_period='0'"), show.end());
}

TEST_F(WiredRadiusTest, AbsentSectionDisablesServiceAndKeepsPorts) {
  ASSERT_TRUE(Apply(R"({"ports": {"lan2": {"radius_authentication": "dot1x"}}})"));
  const auto show = sw_.Show("lockwickd");
  EXPECT_EQ(show[1], "lockwickd.@server[0].enable='0'");
  EXPECT_NE(std::find(show.begin(), show.end(), "lockwickd.port_lan7=port"), show.end());
  EXPECT_EQ(log_.Lines(), Lines{"WiredRadius is nil, disabling lockwickd"});
  EXPECT_EQ(sw_.Calls(), (Lines{"uci set lockwickd.@server[0].enable=0", "uci commit lockwickd",
                                "/etc/init.d/lockwickd reload"}));
}

TEST_F(WiredRadiusTest, DisabledExecutorIgnoresEverything) {
  const std::string before = sw_.Committed("lockwickd");
  ASSERT_TRUE(Apply(R"({"wired_radius": {"auth-server-addr": "10.0.0.5"},
      "ports": {"lan2": {"radius_authentication": "dot1x"}}})",
                    false));
  ASSERT_TRUE(Apply("{}", false));
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(sw_.Committed("lockwickd"), before);
}

TEST_F(WiredRadiusTest, PortNamesThatWouldAddressOtherOptionsAreSkipped) {
  ASSERT_TRUE(Apply(R"({"wired_radius": {"auth-server-addr": "a"},
      "ports": {"lan1.auth_secret": {"radius_authentication": "dot1x"}, "lan2": {"radius_authentication": "mab"}}})"));
  for (const auto& c : sw_.CallsOf("uci set")) EXPECT_EQ(c.find("lan1.auth_secret"), std::string::npos) << c;
  EXPECT_TRUE(log_.Contains("Configuring mab on lan2"));
  EXPECT_FALSE(log_.Contains("Configuring dot1x"));
}

// The port sections go by their "ifname" option, never by a match anywhere
// in a line: a secret or server value containing ".ifname=" must not take the
// server section with it.
TEST_F(WiredRadiusTest, ValuesThatLookLikeAnIfnameOptionKeepTheServerSection) {
  struct Case {
    const char* name;
    std::string secret;
    std::string server;
  };
  const Case cases[] = {
      {"secret with .ifname=", "x.ifname=lan1", "10.0.0.5"},
      {"secret that is an ifname assignment", "lockwickd.@server[0].ifname=lan1", "10.0.0.5"},
      {"line break, then an ifname line", "s\nlockwickd.@server[0].ifname='lan9'", "10.0.0.5"},
      {"quotes and blanks", "it's .ifname= 'q'", "10.0.0.5"},
      {"server address with .ifname=", "plain", "radius.ifname=example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const json::Value doc =
        json::Object{{"wired_radius", json::Object{{"auth-server-addr", c.server},
                                                   {"auth-server-port", 1812},
                                                   {"auth-server-secret", c.secret},
                                                   {"acct-server-addr", "10.0.0.6"},
                                                   {"acct-server-secret", c.secret}}},
                     {"ports", json::Object{{"lan2", json::Object{{"radius_authentication", "mab"}}}}}};
    ASSERT_TRUE(Apply(json::Write(doc)));
    const auto show = sw_.Show("lockwickd");
    // Twice: a second run reads back what the first one wrote.
    ASSERT_TRUE(Apply(json::Write(doc)));
    EXPECT_EQ(sw_.Show("lockwickd"), show);

    std::vector<std::string> sections;
    for (const auto& e : ParseUciShow(sw_.ShowText("lockwickd"))) {
      if (e.option.empty()) sections.push_back(e.section + "=" + e.values.at(0));
    }
    EXPECT_EQ(sections, (Lines{"@server[0]=server", "global=global", "port_lan2=port"}));
    EXPECT_EQ(sw_.UciGet("lockwickd.@server[0].auth_secret"), c.secret);
    EXPECT_EQ(sw_.UciGet("lockwickd.@server[0].acct_secret"), c.secret);
    EXPECT_EQ(sw_.UciGet("lockwickd.@server[0].auth_server"), c.server);
    EXPECT_EQ(sw_.UciGet("lockwickd.@server[0].enable"), "1");
    EXPECT_EQ(log_.Text().find(c.secret), std::string::npos);
  }
}

TEST_F(WiredRadiusTest, EveryAnonymousPortSectionIsRemoved) {
  // Deleting @port[0] renumbers the sections after it; all three must go.
  sw_.Package("lockwickd",
              "config server\n\toption enable '0'\n\n"
              "config port\n\toption ifname 'lan5'\n\n"
              "config port\n\toption ifname 'lan6'\n\n"
              "config port\n\toption ifname 'lan7'\n\n"
              "config port 'keep'\n\toption auth_mode 'dot1x'\n");
  ASSERT_TRUE(Apply(R"({"wired_radius": {"auth-server-addr": "a"}, "ports": {}})"));
  EXPECT_EQ(sw_.Show("lockwickd"),
            (Lines{"lockwickd.@server[0]=server", "lockwickd.@server[0].enable='1'",
                   "lockwickd.@server[0].auth_server='a'", "lockwickd.@server[0].auth_port='0'",
                   "lockwickd.@server[0].auth_secret=''", "lockwickd.keep=port",
                   "lockwickd.keep.auth_mode='dot1x'"}));
}

class CredentialsTest : public ::testing::Test {
 protected:
  Status Apply(const std::string& hash) {
    ZADExpectedState st;
    st.Credentials.emplace();
    st.Credentials->Root.PasswordHash = hash;
    return Ex().ApplyCredentials(st);
  }
  Executor Ex() const { return sw_.MakeExecutor(); }
  unsigned Mode(const std::string& rel) const {
    struct stat s {};
    if (::stat(sw_.root.Join(rel).c_str(), &s) != 0) return 0;
    return s.st_mode & 07777;
  }
  bool Exists(const std::string& rel) const { return ::access(sw_.root.Join(rel).c_str(), F_OK) == 0; }

  FakeSwitch sw_;
  LogCapture log_;
};

constexpr const char* kShadow =
    "root:x:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "nobody:*:0:0:99999:7:::\n";

TEST_F(CredentialsTest, RewritesRootFieldKeepsTheRestAndBacksUp) {
  sw_.root.Write("etc/shadow", kShadow, 0640);
  sw_.root.Write("etc/shadow.vexlo.prev", "stale", 0644);
  const std::string hash = "$6$salt$a|b&c\\d/e";
  ASSERT_TRUE(Apply(hash));
  EXPECT_EQ(sw_.root.Read("etc/shadow"),
            "root:" + hash + ":19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nnobody:*:0:0:99999:7:::\n");
  EXPECT_EQ(Mode("etc/shadow"), 0640u);
  EXPECT_EQ(sw_.root.Read("etc/shadow.vexlo.prev"), kShadow);
  EXPECT_EQ(Mode("etc/shadow.vexlo.prev"), 0600u);
  EXPECT_EQ(log_.Lines(),
            (Lines{"[Credentials Provider] Updating root password hash in /etc/shadow...",
                   "[Credentials Provider] Successfully updated root password in /etc/shadow!"}));
  EXPECT_TRUE(sw_.Calls().empty());
  // No temporary file is left behind in /etc.
  for (const auto& e : std::filesystem::directory_iterator(sw_.root.Join("etc"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(CredentialsTest, RewritesEveryRootLine) {
  sw_.root.Write("etc/shadow", "root:a:1\nuser:b:2\nroot:c\nrootless:d:3", 0600);
  ASSERT_TRUE(Apply("$1$h"));
  EXPECT_EQ(sw_.root.Read("etc/shadow"), "root:$1$h:1\nuser:b:2\nroot:$1$h\nrootless:d:3");
}

TEST_F(CredentialsTest, FallsBackToChpasswdWithoutARootLineOrFile) {
  for (const bool withFile : {true, false}) {
    FakeSwitch fresh;
    if (withFile) fresh.root.Write("etc/shadow", "daemon:*:1:0:::::\n", 0600);
    fresh.KeepStdin("chpasswd");
    LogCapture lines;
    ZADExpectedState st;
    st.Credentials.emplace();
    st.Credentials->Root.PasswordHash = "$6$abc$def";
    ASSERT_TRUE(fresh.MakeExecutor().ApplyCredentials(st));
    EXPECT_EQ(fresh.Calls(), Lines{"chpasswd -e"});
    EXPECT_EQ(fresh.Stdin("chpasswd"), "root:$6$abc$def\n");
    EXPECT_EQ(lines.Lines().back(),
              "[Credentials Provider] Root password hash updated successfully via chpasswd -e.");
    EXPECT_FALSE(::access(fresh.root.Join("etc/shadow.vexlo.prev").c_str(), F_OK) == 0);
    if (withFile) {
      EXPECT_EQ(fresh.root.Read("etc/shadow"), "daemon:*:1:0:::::\n");
    }
  }
}

TEST_F(CredentialsTest, ChpasswdFailureIsLoggedWithoutTheHash) {
  sw_.Answer("chpasswd", "chpasswd: line 1: bad hash $6$abc$def\n", 1);
  ASSERT_TRUE(Apply("$6$abc$def"));
  EXPECT_EQ(log_.Lines().back(),
            "[Credentials Provider] chpasswd -e failed: exit status 1 (output: chpasswd: line 1: bad hash "
            "[redacted]\n)");
  EXPECT_FALSE(log_.Contains("$6$abc$def"));
}

TEST_F(CredentialsTest, MissingChpasswdIsSilent) {
  // Only a folder without chpasswd on the search path.
  Executor ex{base::DeviceRoot(sw_.root.Path()), base::ProcessRunner(sw_.root.Join("etc"))};
  ZADExpectedState st;
  st.Credentials.emplace();
  st.Credentials->Root.PasswordHash = "$6$abc";
  ASSERT_TRUE(ex.ApplyCredentials(st));
  EXPECT_EQ(log_.Lines(), Lines{"[Credentials Provider] Updating root password hash in /etc/shadow..."});
  EXPECT_TRUE(sw_.Calls().empty());
}

TEST_F(CredentialsTest, UnreadableShadowFallsBackToChpasswd) {
  sw_.root.MakeDir("etc/shadow/root:x:1");
  sw_.KeepStdin("chpasswd");
  ASSERT_TRUE(Apply("$6$z"));
  EXPECT_EQ(sw_.Calls(), Lines{"chpasswd -e"});
  EXPECT_EQ(sw_.Stdin("chpasswd"), "root:$6$z\n");
}

TEST_F(CredentialsTest, UnwritableShadowFallsBackToChpasswd) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  sw_.root.Write("etc/shadow", kShadow, 0600);
  ASSERT_EQ(::chmod(sw_.root.Join("etc").c_str(), 0555), 0);
  sw_.KeepStdin("chpasswd");
  ASSERT_TRUE(Apply("$6$z"));
  ::chmod(sw_.root.Join("etc").c_str(), 0755);
  EXPECT_EQ(sw_.Calls(), Lines{"chpasswd -e"});
  EXPECT_EQ(sw_.Stdin("chpasswd"), "root:$6$z\n");
  EXPECT_EQ(sw_.root.Read("etc/shadow"), kShadow);
}

TEST_F(CredentialsTest, NothingToDoWithoutAHash) {
  sw_.root.Write("etc/shadow", kShadow, 0600);
  ASSERT_TRUE(Apply(""));
  ASSERT_TRUE(Ex().ApplyCredentials(ZADExpectedState{}));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_EQ(sw_.root.Read("etc/shadow"), kShadow);
}

TEST_F(CredentialsTest, HashesThatWouldBreakTheFileAreRefused) {
  sw_.root.Write("etc/shadow", kShadow, 0600);
  for (const char* hash : {"$6$a:0:0", "$6$a\nuser2:x", "$6$a\r"}) {
    ASSERT_TRUE(Apply(hash));
  }
  ASSERT_TRUE(Apply(std::string("$6$a\0b", 6)));
  EXPECT_EQ(sw_.root.Read("etc/shadow"), kShadow);
  EXPECT_TRUE(sw_.Calls().empty());
  EXPECT_FALSE(log_.Contains("$6$a"));
}

TEST(AdminStatusTest, SetsUpAndDownOnly) {
  FakeSwitch sw;
  LogCapture log;
  auto st =
      DecodeExpectedState(R"({"ports": {"lan1": {"admin_status": "up"}, "lan2": {"admin_status": "down"},
      "lan3": {"admin_status": "UP"}, "lan4": {"admin_status": "disabled"}, "lan5": {}}})");
  ASSERT_TRUE(st.ok());
  sw.Answer("ip", "", 1);  // failures still count
  ASSERT_TRUE(sw.MakeExecutor().ApplyAdminStatus(*st));
  EXPECT_EQ(sw.Calls(), (Lines{"ip link set dev lan1 up", "ip link set dev lan2 down"}));
  EXPECT_EQ(log.Lines(), Lines{"[AdminStatus Provider] Applied admin_status to 2 port(s)."});

  LogCapture quiet;
  auto none = DecodeExpectedState(R"({"ports": {"lan3": {"admin_status": "UP"}}})");
  ASSERT_TRUE(sw.MakeExecutor().ApplyAdminStatus(*none));
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST(ShadowEditTest, ReplacesOnlyTheHashField) {
  const struct {
    const char* in;
    bool requireField;
    const char* out;
    size_t replaced;
  } cases[] = {
      {"root:x:1:2:3:4:5:6:\n", false, "root:H:1:2:3:4:5:6:\n", 1},
      {"root:x:1:2:3:4:5:6:", false, "root:H:1:2:3:4:5:6:", 1},
      {"root:\n", false, "root:H\n", 1},
      {"root:old", false, "root:H", 1},
      {"root:old", true, "root:old", 0},
      {"root::1\n", true, "root:H:1\n", 1},
      {" root:x:1\nroot2:x:1\nROOT:x:1\n", false, " root:x:1\nroot2:x:1\nROOT:x:1\n", 0},
      {"a:b\r\nroot:x:1\r\n", false, "a:b\r\nroot:H:1\r\n", 1},
      {"", false, "", 0},
      {"\n\n", false, "\n\n", 0},
  };
  for (const auto& c : cases) {
    const auto edit = base::ReplaceRootHash(c.in, "H", c.requireField);
    EXPECT_EQ(edit.content, c.out) << c.in;
    EXPECT_EQ(edit.replaced, c.replaced) << c.in;
  }
}

TEST(ShadowEditTest, UsableHashes) {
  EXPECT_TRUE(base::UsableShadowHash("$6$salt$abc./"));
  EXPECT_TRUE(base::UsableShadowHash("!"));
  EXPECT_TRUE(base::UsableShadowHash("a|b&c\\d"));
  EXPECT_FALSE(base::UsableShadowHash(""));
  EXPECT_FALSE(base::UsableShadowHash("a:b"));
  EXPECT_FALSE(base::UsableShadowHash("a\nb"));
  EXPECT_FALSE(base::UsableShadowHash("a\tb"));
  EXPECT_FALSE(base::UsableShadowHash(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace strandel::executor
