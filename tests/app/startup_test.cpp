#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "app/flags.h"
#include "app/signals.h"
#include "testutil/testutil.h"

namespace strandel::app {
namespace {

using testing::FakeTools;
using testing::LogCapture;
using testing::TempDir;

Options Defaults() {
  Options o;
  EXPECT_FALSE(ParseCommandLine({}, o).has_value());
  return o;
}

TEST(FlagSetTest, DefaultsWhenNothingIsGiven) {
  Options o = Defaults();
  EXPECT_EQ(o.configPath, "wss_config.json");
  EXPECT_EQ(o.certDir, "/etc/quorlane_strandel");
  EXPECT_FALSE(o.version);
  EXPECT_FALSE(o.runQualification);
  EXPECT_EQ(o.vexlo, "");
}

TEST(FlagSetTest, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"-config", "a.json"}, "a.json", false, {}},
      {{"--config", "a.json"}, "a.json", false, {}},
      {{"-config=a=b.json"}, "a=b.json", false, {}},
      {{"--config="}, "", false, {}},
      {{"-config", "-version"}, "-version", false, {}},  // a text flag takes the next argument as it is
      {{"-version"}, "wss_config.json", true, {}},
      {{"-version=false", "-config", "x"}, "x", false, {}},
      {{"--version=T"}, "wss_config.json", true, {}},
      {{"-version", "false"}, "wss_config.json", true, {"false"}},  // a bare bool takes no value
      {{"-config", "1", "-config", "2"}, "2", false, {}},
      {{"stray", "-version"}, "wss_config.json", false, {"stray", "-version"}},
      {{"--", "-version"}, "wss_config.json", false, {"-version"}},
      {{"-", "-version"}, "wss_config.json", false, {"-", "-version"}},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet fs("strandel");
    fs.String("config", &o.configPath, "wss_config.json", "h");
    fs.Bool("version", &o.version, false, "h");
    auto res = fs.Parse(c.args);
    ASSERT_EQ(res.outcome, FlagSet::Outcome::kOk) << ::testing::PrintToString(c.args) << res.error;
    EXPECT_EQ(o.configPath, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.version, c.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(res.rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config"},
      {{"-version=yes"}, FlagSet::Outcome::kError, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---config=x"}, FlagSet::Outcome::kError, "bad flag syntax: ---config=x"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-config", "x", "-help=false"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet fs("strandel");
    fs.String("config", &o.configPath, "", "h");
    fs.Bool("version", &o.version, false, "h");
    auto res = fs.Parse(c.args);
    EXPECT_EQ(res.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(res.error, c.error);
  }
}

TEST(FlagSetTest, UsageListsEveryFlagAlphabeticallyWithKindHelpAndDefault) {
  const std::string usage = UsageText();
  EXPECT_EQ(usage.rfind("Usage of strandel:\n", 0), 0u);
  EXPECT_NE(usage.find("  -cert-dir string\n    \tDirectory for storing client certificates (default "
                       "\"/etc/quorlane_strandel\")\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  -version bool\n    \tShow version\n"), std::string::npos) << usage;
  const char* order[] = {"-apply-push-state-file", "-cert-dir", "-config", "-device-type", "-mac",  "-model",
                         "-run-qualification",     "-serial",   "-uuid",   "-version",     "-vexlo"};
  size_t pos = 0;
  for (const char* name : order) {
    const size_t at = usage.find(std::string("  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, pos) << name;
    pos = at;
  }
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    ASSERT_EQ(::chdir(work_.Path().c_str()), 0);
    tools_.Add("uci", "exit 1");
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_.c_str()), 0); }

  Daemon Prepare(const std::vector<std::string>& args) {
    Options o;
    EXPECT_FALSE(ParseCommandLine(args, o).has_value());
    return PrepareDaemon(o, base::DeviceRoot(root_.Path()), base::ProcessRunner(tools_.Dir()));
  }

  TempDir work_;
  TempDir root_;
  FakeTools tools_;
  LogCapture log_;
  std::string oldCwd_;
};

TEST_F(StartupTest, MissingConfigUsesEmptyConfigAndStartupDefaults) {
  Daemon d = Prepare({"-config", "absent.json", "-cert-dir", work_.Join("certs-a")});
  EXPECT_TRUE(log_.Contains("No config file loaded (read config file: open absent.json: "));
  EXPECT_TRUE(log_.Contains("), using identity discovery defaults"));
  const auto& c = *d.config;
  EXPECT_EQ(c.Connection.Host, "");
  EXPECT_EQ(c.Connection.Port, 443);
  EXPECT_EQ(c.Connection.Path, "/cable");
  EXPECT_EQ(c.Monitoring.HealthStateInterval, 30);
  EXPECT_EQ(c.Monitoring.WebSocketKeepalive, 15);
  EXPECT_FALSE(log_.Contains("Discovered Vexlo host"));
}

TEST_F(StartupTest, InvalidFileIsIgnoredAsAWhole) {
  work_.Write("c.json", R"({"ap":{"mac_address":"m","model":"kept?"},"connection":{"host":"h","port":9}})");
  Daemon d = Prepare({"-config", "c.json", "-cert-dir", work_.Join("certs")});
  EXPECT_TRUE(
      log_.Contains("No config file loaded (validate config: ap.serial_number is required), using identity "
                    "discovery defaults"))
      << log_.Text();
  EXPECT_EQ(d.config->Connection.Host, "");
  EXPECT_EQ(d.config->Connection.Port, 443);
  EXPECT_EQ(d.config->AP.Model, "");
}

TEST_F(StartupTest, ControllerHostPrecedence) {
  struct Case {
    const char* name;
    std::string fileHost;
    std::string flag;
    const char* hint;  // nullptr: no hint file
    std::string want;
    bool logged;
  };
  const Case cases[] = {
      {"flag wins over file", "file.example", "flag.example", "hint.example", "flag.example", false},
      {"flag wins over hint", "", "flag.example", "hint.example", "flag.example", false},
      {"file host keeps hint unread", "file.example", "", "hint.example", "file.example", false},
      {"hint trimmed", "", "", "  hint.example \n", "hint.example", true},
      {"blank hint ignored", "", "", " \n\t", "", false},
      {"no hint", "", "", nullptr, "", false},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.hint != nullptr) root.Write("tmp/dhcp-option-224", c.hint);
    LogCapture log;
    config::Config cfg;
    cfg.Connection.Host = c.fileHost;
    ResolveControllerHost(cfg, c.flag, base::DeviceRoot(root.Path()));
    EXPECT_EQ(cfg.Connection.Host, c.want) << c.name;
    EXPECT_EQ(log.Contains("Discovered Vexlo host from /tmp/dhcp-option-224: " + c.want), c.logged)
        << c.name << ": " << log.Text();
  }
}

TEST_F(StartupTest, LoadedFileKeepsItsIntervalsAndIdentityReplacesApSection) {
  work_.Write("c.json",
              R"({"ap":{"serial_number":"CFG-SN","mac_address":"00:11:22:33:44:55","model":"tessaly,eap",
      "firmware_version":"fw-9","manufacturer":"Someone","strandel_version":"1.0.9","capabilities":["x"]},
      "connection":{"host":"ctl.example","cert_file":"/elsewhere/c.pem"}})");
  Daemon d = Prepare({"-config", "c.json", "-cert-dir", work_.Join("store/nested"), "-serial", "OVR",
                      "-device-type", "weird-type"});
  const auto& c = *d.config;
  EXPECT_EQ(c.Monitoring.HealthStateInterval, 60);
  EXPECT_EQ(c.Monitoring.WebSocketKeepalive, 60);
  EXPECT_EQ(c.AP.SerialNumber, "OVR");
  EXPECT_EQ(c.AP.DeviceType, "weird-type") << "overrides are taken as given";
  EXPECT_EQ(c.AP.MACAddress, "00:11:22:33:44:55");
  EXPECT_EQ(c.AP.Model, "tessaly,eap");
  EXPECT_EQ(c.AP.FirmwareVersion, "fw-9");
  EXPECT_EQ(c.AP.Manufacturer, "Someone");
  EXPECT_EQ(c.AP.StrandelVersion, "1.0.9") << "not part of the copied identity";
  EXPECT_TRUE(log_.Contains(
      "Discovered weird-type Identity: Serial=OVR MAC=00:11:22:33:44:55 Model=tessaly,eap Version=fw-9"))
      << log_.Text();
  EXPECT_EQ(d.certDir, work_.Join("store/nested"));
  EXPECT_EQ(c.Connection.CertFile, work_.Join("store/nested/cert.pem"));
  EXPECT_EQ(c.Connection.KeyFile, work_.Join("store/nested/key.pem"));
  EXPECT_EQ(c.Connection.CAFile, work_.Join("store/nested/ca.pem"));
  struct stat st {};
  ASSERT_EQ(::stat(d.certDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StartupTest, IdentityFromDeviceRoot) {
  root_.Write("etc/board.json",
              R"({"model":{"id":"cybertan,kvt540c-2qqx"},"system":{"label_macaddr":"AA-BB-CC-00-00-01"}})");
  root_.Write("etc/openwrt_release", "DISTRIB_REVISION='r1-abc'\n");
  Daemon d = Prepare({"-config", "absent.json", "-cert-dir", work_.Join("c")});
  EXPECT_EQ(d.identity.DeviceType, "switch");
  EXPECT_EQ(d.config->AP.SerialNumber, "aabbcc000001");
  EXPECT_EQ(d.config->AP.Manufacturer, "Tessaly");
  EXPECT_TRUE(
      log_.Contains("Discovered switch Identity: Serial=aabbcc000001 MAC=aa:bb:cc:00:00:01 "
                    "Model=cybertan,kvt540c-2qqx Version=r1-abc"))
      << log_.Text();
}

TEST_F(StartupTest, UncreatableCertDirFallsBackToLocalCerts) {
  work_.Write("not-a-dir", "x");
  config::Config cfg;
  cfg.Connection.CertFile = "/from/file.pem";
  const std::string dir = PrepareCertDir(cfg, work_.Join("not-a-dir/sub"));
  EXPECT_EQ(dir, "./certs");
  EXPECT_EQ(cfg.Connection.CertFile, "certs/cert.pem");
  EXPECT_EQ(cfg.Connection.KeyFile, "certs/key.pem");
  EXPECT_EQ(cfg.Connection.CAFile, "certs/ca.pem");
  struct stat st {};
  ASSERT_EQ(::stat(work_.Join("certs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));
  EXPECT_EQ(PrepareCertDir(cfg, ""), "./certs") << "an empty directory name cannot be created";
}

TEST_F(StartupTest, ApplyPushStateFileThatCannotBeRead) {
  EXPECT_EQ(RunApplyPushStateFileMode(work_.Join("missing.json")), 1);
  EXPECT_TRUE(log_.Contains("Failed to read push_state file " + work_.Join("missing.json") + ": open "))
      << log_.Text();
}

TEST(SignalTaskTest, FirstSignalFiresStopOnce) {
  LogCapture log;
  base::OneShot stop;
  {
    SignalTask task(stop);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(stop.WaitFor(std::chrono::seconds(10)));
    // A second signal is swallowed: the process is still here.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  }
  int shutdownLines = 0;
  for (const auto& l : log.Lines()) shutdownLines += l == "Shutdown signal received";
  EXPECT_EQ(shutdownLines, 1);
}

TEST(SignalTaskTest, EndsQuietlyWithoutASignal) {
  LogCapture log;
  base::OneShot stop;
  { SignalTask task(stop); }
  EXPECT_FALSE(stop.Fired());
  EXPECT_FALSE(log.Contains("Shutdown signal received"));
}

}  // namespace
}  // namespace strandel::app
