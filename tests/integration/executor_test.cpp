// The real binary's -apply-push-state-file mode against a fake switch: UCI
// packages in a fixture root kept by the stateful fake uci, recording fakes
// of ip, bridge, ubus, chpasswd and the init scripts, /etc/shadow under the
// fixture root.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "harness.h"
#include "testutil/testutil.h"

namespace {

using strandel::testing::FakeTools;
using strandel::testing::TempDir;

constexpr const char* kExecShadow = "root:x:19000:0:99999:7:::\nnobody:*:0:0:99999:7:::\n";

class ApplyFileModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
    tools_.Add("uci", "exec '" + fakes + "uci' \"$@\"");
    for (const char* t : {"ip", "bridge", "ubus", "chpasswd"})
      Link(fakes + "recorder", tools_.Dir() + "/" + t);
    root_.MakeDir("etc/init.d");
    for (const char* s : {"network", "lockwickd"}) Link(fakes + "recorder", root_.Join("etc/init.d/") + s);
    root_.MakeDir("tmp");
    root_.Write("etc/config/network",
                "config device 'switch'\n\toption type 'bridge'\n\toption stp '0'\n\n"
                "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n"
                "\tlist ports 'lan1:u*'\n\tlist ports 'lan2:u*'\n");
    root_.Write("etc/config/poe",
                "config port 'port0'\n\toption enable '1'\n\nconfig port 'port1'\n\toption enable '1'\n");
    root_.Write("etc/config/lockwickd", "config server\n\toption enable '0'\n");
    root_.Write("etc/shadow", kExecShadow, 0600);
    data_.Write("ip.out", "default via 192.168.1.1 dev lan1\n");
    ::setenv("STRANDEL_DEVICE_ROOT", root_.Path().c_str(), 1);
    ::setenv("FAKE_UCI_ROOT", root_.Path().c_str(), 1);
    ::setenv("FAKE_TOOLS_LOG", tools_.CallsLog().c_str(), 1);
    ::setenv("FAKE_TOOLS_DATA", data_.Path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"STRANDEL_DEVICE_ROOT", "FAKE_UCI_ROOT", "FAKE_TOOLS_LOG", "FAKE_TOOLS_DATA"})
      ::unsetenv(v);
  }

  strandel::base::ProcessResult Run(const std::string& file) {
    strandel::base::Command cmd;
    cmd.argv = {STRANDEL_BIN, "-apply-push-state-file", file};
    cmd.captureStderr = true;
    cmd.timeout = std::chrono::seconds(120);
    auto r = strandel::base::ProcessRunner().Run(cmd);
    strandel::itest::ExpectNoSecrets("strandel output", r.out + r.err);
    return r;
  }
  static void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  // Stderr lines without their time stamps.
  static std::vector<std::string> Lines(const std::string& err) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
      size_t nl = err.find('\n', start);
      if (nl == std::string::npos) nl = err.size();
      std::string l = err.substr(start, nl - start);
      if (l.size() >= 20 && l[4] == '/' && l[13] == ':') l.erase(0, 20);
      out.push_back(l);
      start = nl + 1;
    }
    return out;
  }

  TempDir root_;
  FakeTools tools_;
  TempDir data_;
  TempDir work_;
};

TEST_F(ApplyFileModeTest, AppliesEveryCapabilityAndExitsZero) {
  const std::string file = work_.Write("state.json", R"({
    "schema_version": 8, "device": {"id": 3, "name": "sw-lab", "mac": "00:11:22:33:44:55"},
    "capabilities": ["vlans", "poe", "stp", "admin_status", "wired_radius", "credentials"],
    "vlans": [10],
    "ports": {"lan1": {"untagged_vlan": 10, "poe_status": "disable", "admin_status": "up",
                       "radius_authentication": "dot1x", "stp_bpdu_guard": true},
              "lan2": {"tagged_vlans": [10], "stp_bpdu_guard": true}},
    "stp": {"enabled": true, "priority": 8},
    "wired_radius": {"auth-server-addr": "10.0.0.5", "auth-server-port": 1812,
                     "auth-server-secret": "RadiusTopSecret", "reauth-period": 600},
    "credentials": {"root": {"password_hash": "$6$pepper$NewHashValue"}}})");
  strandel::itest::Secrets().Add("RadiusTopSecret", "RADIUS secret");
  strandel::itest::Secrets().Add("$6$pepper$NewHashValue", "root password hash");
  const auto r = Run(file);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const auto lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Applying ZAD push_state Schema v8 for sw-lab (MAC: 00:11:22:33:44:55)");
  EXPECT_EQ(lines[1], "Pushed capabilities: [vlans, poe, stp, admin_status, wired_radius, credentials]");
  EXPECT_EQ(lines.back(), "Successfully applied mock push_state JSON file natively!");
  EXPECT_EQ(r.err.find("RadiusTopSecret"), std::string::npos);
  EXPECT_EQ(r.err.find("NewHashValue"), std::string::npos);

  const std::string network = root_.Read("etc/config/network");
  EXPECT_NE(network.find("config bridge-vlan 'vexlovlan_10'\n\toption device 'switch'\n\toption vlan '10'\n"
                         "\tlist ports 'lan1:u*'\n\tlist ports 'lan2:t'\n"),
            std::string::npos)
      << network;
  EXPECT_NE(network.find("config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n"
                         "\tlist ports 'lan2:u*'\n"),
            std::string::npos)
      << network;
  EXPECT_NE(network.find("option stp '1'"), std::string::npos) << network;
  EXPECT_NE(root_.Read("etc/config/poe").find("config port 'port0'\n\toption enable '0'\n"),
            std::string::npos);
  const std::string lockwickd = root_.Read("etc/config/lockwickd");
  EXPECT_NE(lockwickd.find("option auth_secret 'RadiusTopSecret'"), std::string::npos) << lockwickd;
  EXPECT_NE(lockwickd.find("config port 'port_lan1'"), std::string::npos) << lockwickd;
  EXPECT_EQ(root_.Read("etc/shadow"),
            "root:$6$pepper$NewHashValue:19000:0:99999:7:::\nnobody:*:0:0:99999:7:::\n");
  EXPECT_EQ(root_.Read("etc/shadow.vexlo.prev"), kExecShadow);

  std::vector<std::string> others;
  for (const auto& c : tools_.Calls()) {
    if (c.rfind("uci", 0) != 0) others.push_back(c);
  }
  EXPECT_EQ(others, (std::vector<std::string>{
                        "/etc/init.d/network reload",                         // vlans
                        "ubus call poe reload {}",                            // poe
                        "/etc/init.d/network reload",                         // stp in UCI
                        "ip link set dev switch type bridge priority 32768",  //
                        "ip route show default",                              //
                        "bridge link set dev lan2 guard on",                  // lan1 is the uplink
                        "ip link set dev lan1 up",                            // admin_status
                        "/etc/init.d/lockwickd reload",                       // wired_radius
                    }));
}

TEST_F(ApplyFileModeTest, MalformedDocumentIsFatalAndTouchesNothing) {
  const std::string network = root_.Read("etc/config/network");
  const std::string file = work_.Write("bad.json", R"({"capabilities": ["vlans", "credentials"],
      "ports": {"lan1": {"untagged_vlan": 10.5}}, "credentials": {"root": {"password_hash": "$6$x"}}})");
  const auto r = Run(file);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("Failed to apply push_state: unmarshal ZAD expected_state (v8): ", 0), 0u)
      << lines[0];
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_EQ(root_.Read("etc/config/network"), network);
  EXPECT_EQ(root_.Read("etc/shadow"), kExecShadow);
}

// A numeric secret is a wrong type: the document is refused, and the error
// names the field and the types, never the number.
TEST_F(ApplyFileModeTest, NumericSecretsAreRefusedWithoutQuotingThem) {
  struct Case {
    std::string doc;
    std::string secret;
    std::string error;
  };
  const Case cases[] = {
      {R"({"capabilities":["wired_radius"],"wired_radius":{"auth-server-addr":"10.0.0.5","auth-server-secret":918273645}})",
       "918273645",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.auth-server-secret of type string"},
      {R"({"capabilities":["wired_radius"],"wired_radius":{"acct-server-secret":-5647382910.25}})",
       "5647382910",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.acct-server-secret of type string"},
      {R"({"capabilities":["credentials"],"credentials":{"root":{"password_hash":1029384756102938475610}}})",
       "102938475610",
       "json: cannot unmarshal number into field ZADRootCredentials.password_hash of type string"},
      {R"({"capabilities":["wired_radius"],"wired_radius":{"auth-server-port":918273645918273645918273645}})",
       "918273645918",
       "json: cannot unmarshal number into field ZADWiredRadiusConfig.auth-server-port of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    strandel::itest::Secrets().Add(c.secret, "numeric secret");
    const auto r = Run(work_.Write("numeric.json", c.doc));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], "Failed to apply push_state: unmarshal ZAD expected_state (v8): " + c.error);
    EXPECT_TRUE(tools_.Calls().empty());
  }
}

// The shared secret holds ".ifname=", which a text search of `uci show`
// would take for a port section and delete the server section with.
TEST_F(ApplyFileModeTest, SecretContainingIfnameKeepsTheServerSection) {
  root_.Write("etc/config/lockwickd",
              "config server\n\toption enable '0'\n\n"
              "config port 'port_lan7'\n\toption ifname 'lan7'\n\toption auth_mode 'dot1x'\n");
  const std::string secret = "Rad.ifname=lan1/S3cret";
  strandel::itest::Secrets().Add(secret, "RADIUS secret");
  const std::string doc = R"({"capabilities":["wired_radius"],
      "wired_radius":{"auth-server-addr":"10.0.0.5","auth-server-port":1812,"auth-server-secret":")" +
                          secret + R"(","acct-server-addr":"10.0.0.6","acct-server-port":1813,
                      "acct-server-secret":")" +
                          secret + R"(","reauth-period":60},
      "ports":{"lan2":{"radius_authentication":"dot1x"}}})";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const auto r = Run(work_.Write("radius.json", doc));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(
        root_.Read("etc/config/lockwickd"),
        "config server\n\toption enable '1'\n\toption auth_server '10.0.0.5'\n\toption auth_port '1812'\n"
        "\toption auth_secret '" +
            secret +
            "'\n\toption acct_server '10.0.0.6'\n\toption acct_port '1813'\n"
            "\toption acct_secret '" +
            secret +
            "'\n\n"
            "config port 'port_lan2'\n\toption ifname 'lan2'\n\toption auth_mode 'dot1x'\n"
            "\toption reauth_period '60'\n\n");
  }
}

// lan1 moves from VLAN 10 to VLAN 40 and lan2 from 10 (tagged 20) to 30
// between two documents: each ends in its new VLAN only, and the sections
// nobody references any more are left empty, not removed.
TEST_F(ApplyFileModeTest, PortMovedToAnotherVLANLeavesTheOldOne) {
  const std::string first = work_.Write("first.json", R"({"capabilities":["vlans"],
      "ports":{"lan1":{"untagged_vlan":10},"lan2":{"untagged_vlan":10,"tagged_vlans":[20]}}})");
  const std::string second = work_.Write("second.json", R"({"capabilities":["vlans"],
      "ports":{"lan1":{"untagged_vlan":40},"lan2":{"untagged_vlan":30}}})");
  for (const std::string& file : {first, second}) {
    const auto r = Run(file);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  EXPECT_EQ(root_.Read("etc/config/network"),
            "config device 'switch'\n\toption type 'bridge'\n\toption stp '0'\n\n"
            "config bridge-vlan 'v1'\n\toption device 'switch'\n\toption vlan '1'\n\n"
            "config bridge-vlan 'vexlovlan_10'\n\toption device 'switch'\n\toption vlan '10'\n\n"
            "config bridge-vlan 'vexlovlan_20'\n\toption device 'switch'\n\toption vlan '20'\n\n"
            "config bridge-vlan 'vexlovlan_30'\n\toption device 'switch'\n\toption vlan '30'\n"
            "\tlist ports 'lan2:u*'\n\n"
            "config bridge-vlan 'vexlovlan_40'\n\toption device 'switch'\n\toption vlan '40'\n"
            "\tlist ports 'lan1:u*'\n\n");
}

// The deepest document the parser accepts is applied; one level more is
// refused as malformed. Free-form and unknown members both take it.
TEST_F(ApplyFileModeTest, DeepestAcceptedDocumentIsApplied) {
  // Arrays and objects in turn around a scalar.
  auto nested = [](unsigned levels) {
    std::string open, close;
    for (unsigned i = 0; i < levels; ++i) {
      open += i % 2 == 0 ? R"({"k":)" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "1" + close;
  };
  // The document and "vexlo_endpoints" are two levels.
  auto doc = [&](unsigned extra) {
    const std::string inner = nested(strandel::json::kMaxDepth - 2 + extra);
    return R"({"capabilities":["vlans"],"ports":{"lan1":{"untagged_vlan":10}},"vexlo_endpoints":{"a":)" +
           inner + R"(},"unknown":)" + inner + "}";
  };
  const auto deepest = Run(work_.Write("deepest.json", doc(0)));
  ASSERT_TRUE(deepest.exited) << deepest.err;
  EXPECT_EQ(deepest.exitStatus, 0) << deepest.err;
  EXPECT_NE(root_.Read("etc/config/network").find("config bridge-vlan 'vexlovlan_10'"), std::string::npos);

  const auto deeper = Run(work_.Write("deeper.json", doc(1)));
  ASSERT_TRUE(deeper.exited) << deeper.err;
  EXPECT_EQ(deeper.exitStatus, 1);
  EXPECT_NE(deeper.err.find("Failed to apply push_state: unmarshal ZAD expected_state (v8): too deep"),
            std::string::npos)
      << deeper.err;
}

TEST_F(ApplyFileModeTest, UnreadableFileIsFatal) {
  const std::string missing = work_.Join("missing.json");
  const auto r = Run(missing);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("Failed to read push_state file " + missing + ": ", 0), 0u) << lines[0];
  EXPECT_TRUE(tools_.Calls().empty());
}

// chpasswd closing its standard input at once while more than a pipe
// holds is still to be written (no /etc/shadow, so chpasswd is the way):
// the agent takes the broken pipe as the end of the input, reports
// chpasswd's status and exits normally instead of dying of SIGPIPE.
TEST_F(ApplyFileModeTest, ChpasswdClosingItsInputAtOnceDoesNotKillTheAgent) {
  ASSERT_EQ(::unlink((tools_.Dir() + "/chpasswd").c_str()), 0);
  tools_.Add("chpasswd", "exec 0<&-\nsleep 0.2\nexit 3");
  ASSERT_EQ(::unlink(root_.Join("etc/shadow").c_str()), 0);
  const std::string hash = "$6$pipe$" + std::string(200000, 'h');
  strandel::itest::Secrets().Add(hash, "root password hash");
  const std::string file = work_.Write("state.json", R"({"schema_version": 8, "capabilities": ["credentials"],
      "credentials": {"root": {"password_hash": ")" + hash +
                                                         R"("}}})");
  const auto r = Run(file);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("[Credentials Provider] chpasswd -e failed: exit status 3"), std::string::npos)
      << r.err;
}

// SIGTERM while a provider's tools run: the provider finishes its changes
// (commit and reload included), the providers after it are not begun, and
// the agent says so and exits with status 1.
TEST_F(ApplyFileModeTest, SigtermFinishesTheRunningProviderAndBeginsNoOther) {
  const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
  tools_.Add("uci", "if [ \"$*\" = 'commit network' ]; then echo reached > " + work_.Join("reached") +
                        "; sleep 1; fi\nexec '" + fakes + "uci' \"$@\"");
  const std::string file = work_.Write("state.json", R"({"schema_version": 8,
      "capabilities": ["vlans", "poe", "admin_status"], "vlans": [10],
      "ports": {"lan1": {"untagged_vlan": 10, "poe_status": "disable", "admin_status": "up"}}})");
  strandel::itest::Proc agent({STRANDEL_BIN, "-apply-push-state-file", file}, work_.Path(), {}, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (work_.Read("reached").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(work_.Read("reached").empty()) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 1) << agent.Err();
  EXPECT_NE(agent.Err().find("Failed to apply push_state: stopped before: poe, admin_status\n"),
            std::string::npos)
      << agent.Err();
  // The VLAN provider committed and reloaded; nothing of the others ran.
  EXPECT_NE(root_.Read("etc/config/network").find("config bridge-vlan 'vexlovlan_10'"), std::string::npos)
      << root_.Read("etc/config/network");
  std::vector<std::string> others;
  for (const auto& c : tools_.Calls()) {
    if (c.rfind("uci", 0) != 0) others.push_back(c);
  }
  EXPECT_EQ(others, std::vector<std::string>{"/etc/init.d/network reload"});
  EXPECT_NE(root_.Read("etc/config/poe").find("config port 'port0'\n\toption enable '1'\n"),
            std::string::npos);
}

}  // namespace
