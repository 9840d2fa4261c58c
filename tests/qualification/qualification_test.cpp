#include "qualification/qualification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "testutil/testutil.h"

namespace strandel::qualification {
namespace {

// A healthy switch as the probes see it. The probe commands run in "sh -c"
// and find the fake dmesg, ip, ps and uname first on PATH.
class QualificationTest : public ::testing::Test {
 protected:
  strandel::testing::TempDir root_;
  strandel::testing::FakeTools tools_;

  void SetUp() override {
    Say("dmesg", "[    1.2] mdio_bus mdio-bus: Realtek MDIO bus registered\n[    1.3] eth0: link up");
    Say("ip", "lo UNKNOWN 127.0.0.1/8\neth0@if7 UP fe80::1/64\nswitch.1@switch UP 192.168.1.1/24");
    Say("ps", "  PID USER       VSZ STAT COMMAND\n  812 root      1200 S    /usr/sbin/lockwickd -f");
    Say("uname", "6.6.30");
    root_.Write("/etc/buildref", "r23809-6c2c1a4\n");
    root_.Write("/etc/board.json", R"({"model":{"id":"cybertan,kvt540c-2qqx-b","name":"KVT540C"}})");
    root_.Write("/sys/class/net/eth0/address", "02:02:10:00:00:01\n");
    root_.Write("/proc/meminfo",
                "MemTotal:        1024000 kB\nMemFree:           51200 kB\nMemAvailable:     80000 kB\n");
    root_.Write("/proc/loadavg", "0.25 0.10 0.05 1/80 1234\n");
  }

  // A fake tool printing `text` (a trailing newline added).
  void Say(const std::string& name, const std::string& text) {
    const std::string file = tools_.Dir() + "/" + name + ".out";
    std::ofstream(file) << text << "\n";
    tools_.Add(name, "cat '" + file + "'");
  }

  Probes Env() const { return Probes{base::DeviceRoot(root_.Path()), base::ProcessRunner()}; }

  static std::string StatusOf(const Payload& p, const std::string& check) {
    for (const auto& c : p.Result.Checks) {
      if (c.Name == check) return c.Status;
    }
    return "missing";
  }
};

TEST_F(QualificationTest, HealthyDevicePassesEveryCheck) {
  auto r = qualification::Run("", Env());
  ASSERT_TRUE(r.ok());
  const Payload& p = *r;
  EXPECT_EQ(p.Status, "passed");
  EXPECT_EQ(p.Summary, "Switch qualification PASSED ALL CHECKS (5/5 checks passed)");
  ASSERT_EQ(p.Result.Checks.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> order = {{"mdio_bus_probe", "realtek_driver"},
                                                                  {"dsa_switch_interfaces", "realtek_asic"},
                                                                  {"vlan_table", "realtek_vlan"},
                                                                  {"lockwick_mab", "quorlane_software"},
                                                                  {"system_resources", "silicon_resources"}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(p.Result.Checks[i].Name, order[i].first);
    EXPECT_EQ(p.Result.Checks[i].Category, order[i].second);
    EXPECT_EQ(p.Result.Checks[i].Status, "passed");
  }
  EXPECT_EQ(p.Result.Checks[4].Summary, "Healthy: 50.0MB free RAM, load 0.25");

  const FactSet& f = p.Result.Facts;
  EXPECT_EQ(f.BuildRef, "r23809-6c2c1a4");
  EXPECT_EQ(f.Board, "cybertan,kvt540c-2qqx-b");
  EXPECT_EQ(f.MAC, "02:02:10:00:00:01");
  EXPECT_EQ(f.Serial, "020210000001");
  EXPECT_EQ(f.Kernel, "6.6.30");
  EXPECT_EQ(f.TotalMemMB, 1000.0);
  EXPECT_EQ(f.FreeMemMB, 50.0);
  EXPECT_EQ(f.Load1m, 0.25);
  EXPECT_FALSE(f.Arch.empty());
  EXPECT_FALSE(f.toolchainVersion.empty());
  EXPECT_TRUE(std::regex_match(p.RanAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << p.RanAt;
  EXPECT_EQ(p.Qualifier, "quorlane_strandel_switch/qualification");
  EXPECT_EQ(p.QualifierVersion, "1.1.0");
}

struct VerdictCase {
  const char* what;
  std::string dmesg, ip, ps, meminfo;
  std::string status, summary;
  std::vector<std::pair<std::string, std::string>> checks;  // name -> status
};

TEST_F(QualificationTest, VerdictFollowsTheWorstCheck) {
  const std::string okMem = "MemTotal: 1024000 kB\nMemFree: 51200 kB\n";
  const std::vector<VerdictCase> cases = {
      {"EIO fails check 1, missing switch.1 only warns",
       "mdio: probe failed -EIO",
       "eth0 UP",
       "lockwickd",
       okMem,
       "failed",
       "Switch qualification FAILED (1 checks failed: mdio_bus_probe)",
       {{"mdio_bus_probe", "failed"}, {"vlan_table", "warn"}}},
      {"two warnings",
       "mdio ok",
       "eth0 UP",
       "init",
       okMem,
       "warn",
       "Switch qualification PASSED WITH WARNINGS (2 warnings)",
       {{"vlan_table", "warn"}, {"lockwick_mab", "warn"}}},
      {"eth0 down with another interface up still binds",
       "mdio ok",
       "eth0 DOWN\nlan1 UP\nswitch.1 UP",
       "lockwickd",
       okMem,
       "passed",
       "Switch qualification PASSED ALL CHECKS (5/5 checks passed)",
       {{"dsa_switch_interfaces", "passed"}}},
      {"no probes output at all",
       "",
       "",
       "",
       okMem,
       "failed",
       "Switch qualification FAILED (2 checks failed: mdio_bus_probe, dsa_switch_interfaces)",
       {{"mdio_bus_probe", "failed"},
        {"dsa_switch_interfaces", "failed"},
        {"vlan_table", "warn"},
        {"lockwick_mab", "warn"},
        {"system_resources", "passed"}}},
      {"exactly 10 MB free warns",
       "mdio ok",
       "eth0 UP switch.1",
       "lockwickd",
       "MemFree: 10240 kB\n",
       "warn",
       "Switch qualification PASSED WITH WARNINGS (1 warnings)",
       {{"system_resources", "warn"}}},
      {"case matters in contains",
       "mdio ok",
       "ETH0 up SWITCH.1",
       "LOCKWICKD",
       okMem,
       "failed",
       "Switch qualification FAILED (1 checks failed: dsa_switch_interfaces)",
       {{"dsa_switch_interfaces", "failed"}, {"vlan_table", "warn"}, {"lockwick_mab", "warn"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Say("dmesg", tc.dmesg);
    Say("ip", tc.ip);
    Say("ps", tc.ps);
    root_.Write("/proc/meminfo", tc.meminfo);
    auto r = qualification::Run("run-1", Env());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(r->Summary, tc.summary);
    for (const auto& [name, status] : tc.checks) EXPECT_EQ(StatusOf(*r, name), status) << name;
  }
}

TEST_F(QualificationTest, HighLoadWarns) {
  root_.Write("/proc/loadavg", "5.00 1 1 1/1 1\n");
  auto r = qualification::Run("", Env());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(StatusOf(*r, "system_resources"), "warn");
  EXPECT_EQ(r->Result.Checks[4].Summary, "Memory or CPU load pressure detected on Realtek SoC");
}

TEST_F(QualificationTest, UnreadableFilesGiveFactDefaults) {
  strandel::testing::TempDir empty;
  const FactSet f = collectFacts(Probes{base::DeviceRoot(empty.Path()), base::ProcessRunner()});
  EXPECT_EQ(f.BuildRef, "unknown");
  EXPECT_EQ(f.Board, "cybertan,kvt540c-2qqx");
  EXPECT_EQ(f.MAC, "00:00:00:00:00:00");
  EXPECT_EQ(f.Serial, "000000000000");
  EXPECT_EQ(f.FreeMemMB, 0);
  EXPECT_EQ(f.TotalMemMB, 0);
  EXPECT_EQ(f.Load1m, 0);
}

TEST_F(QualificationTest, BoardModelNeedsATextId) {
  for (const std::string& board :
       {std::string(R"({"model":{"name":"x"}})"), std::string(R"({"model":{"id":""}})"),
        std::string(R"({"model":{"id":5}})"), std::string(R"({"model":"x"})"), std::string("not json"),
        std::string(R"([1])")}) {
    root_.Write("/etc/board.json", board);
    EXPECT_EQ(parseBoardModel(Env()), "cybertan,kvt540c-2qqx") << board;
  }
}

TEST_F(QualificationTest, FreeMemoryIsTheFirstNonZeroFreeOrAvailableLine) {
  root_.Write("/proc/meminfo", "MemTotal: 2048 kB\nMemFree: 0 kB\nMemAvailable: 3072 kB\nMemFree: 9999 kB\n");
  const FactSet f = collectFacts(Env());
  EXPECT_EQ(f.TotalMemMB, 2.0);
  EXPECT_EQ(f.FreeMemMB, 3.0);
}

TEST(ParseMemLineTest, KilobytesToMegabytesToOneDecimal) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"MemTotal:        1024000 kB", 1000.0},
      {"MemFree: 52 kB", 0.1},
      {"MemFree: 51 kB", 0.0},
      {"MemFree: 1536 kB", 1.5},
      {"MemFree:", 0},
      {"MemFree: abc kB", 0},
      {"MemFree: nan kB", 0},
      {"MemFree: inf kB", 0},
      {"MemFree: 1e400 kB", 0},
      {"MemFree: 0x400 kB", 0},
      {"MemFree: 1e300 kB", std::trunc(1e300 / 1024 * 10 + 0.5) / 10},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parseMemLine(line), want) << line;
}

TEST_F(QualificationTest, PayloadJSONKeepsFieldOrderAndOmitsEmptyUUID) {
  auto r = qualification::Run("", Env());
  ASSERT_TRUE(r.ok());
  const json::Value v = ToJSON(*r);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "summary", "ran_at", "duration_ms", "qualifier",
                                            "qualifier_version", "result"}));
  const json::Object& result = v.at("result").as_object();
  keys.clear();
  for (const auto& kv : result) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "facts", "checks"}));
  EXPECT_EQ(result.at("schema_version").as_int64(), 1);
  keys.clear();
  for (const auto& kv : result.at("facts").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"buildref", "board", "mac", "serial", "kernel", "arch",
                                            "toolchain_version", "mem_free_mb", "mem_total_mb", "load_1m"}));
  EXPECT_EQ(json::Write(result.at("checks").at(0)),
            R"({"name":"mdio_bus_probe","category":"realtek_driver","status":"passed",)"
            R"("summary":"Realtek MDIO driver initialized cleanly without bus probe timeouts"})");
  EXPECT_EQ(json::Write(result.at("facts").at("mem_free_mb")), "50");

  Payload withID = *r;
  withID.UUID = "5f0c\"x<";
  const std::string text = json::Write(ToJSON(withID));
  EXPECT_EQ(text.rfind(R"({"uuid":"5f0c\"x\u003c","status":"passed",)", 0), 0u) << text;
}

TEST_F(QualificationTest, HangingProbeCostsAtMostItsTimeLimit) {
  tools_.Add("dmesg", "echo 'mdio: registered'\nexec sleep 6");
  const auto start = std::chrono::steady_clock::now();
  auto r = qualification::Run("", Env());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  // grep never saw the end of its input, so nothing was captured.
  EXPECT_EQ(StatusOf(*r, "mdio_bus_probe"), "failed");
  EXPECT_EQ(StatusOf(*r, "dsa_switch_interfaces"), "passed");
  EXPECT_LT(took, std::chrono::milliseconds(5500));
}

// The one-shot mode reads the device root from the environment, as the
// agent's command line gets it.
int RunOneShot(const std::string& deviceRoot, std::FILE* out) {
  const char* old = std::getenv("STRANDEL_DEVICE_ROOT");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("STRANDEL_DEVICE_ROOT", deviceRoot.c_str(), 1);
  const int status = RunQualificationMode("abc-123", out);
  if (old != nullptr) {
    ::setenv("STRANDEL_DEVICE_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("STRANDEL_DEVICE_ROOT");
  }
  return status;
}

TEST_F(QualificationTest, OneShotModePrintsIndentedReport) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const int status = RunOneShot(root_.Path(), out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(text.rfind("{\n  \"uuid\": \"abc-123\",\n  \"status\": \"passed\",\n", 0), 0u) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n    \"facts\": {\n      \"buildref\": \"r23809-6c2c1a4\",\n"), std::string::npos)
      << text;
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("result").at("facts").at("serial").as_string(), "020210000001");
}

// Whoever runs the one-shot mode reads the report from standard output; a
// report that could not be written must not end with success.
TEST_F(QualificationTest, OneShotModeFailsWhenTheReportCannotBeWritten) {
  std::FILE* out = std::fopen("/dev/full", "w");
  if (out == nullptr) GTEST_SKIP() << "no /dev/full";
  strandel::testing::LogCapture logs;
  const int status = RunOneShot(root_.Path(), out);
  std::fclose(out);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(logs.Contains("Qualification error: writing the report")) << logs.Text();
}

}  // namespace
}  // namespace strandel::qualification
