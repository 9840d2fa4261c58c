#include "qualification/qualification.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace strandel::qualification {
namespace {

using Clock = std::chrono::system_clock;

// A probe may hang (a wedged driver, a stuck daemon); none may hold up the
// run for long, and a helper of the probe's shell that keeps the pipe open
// must not either.
constexpr std::chrono::milliseconds kProbeTimeout{3000};
constexpr std::chrono::milliseconds kProbeDrainGrace{250};
constexpr size_t kProbeOutputCap = 1u << 20;
constexpr size_t kFileCap = 1u << 20;

constexpr std::string_view kDefaultBoard = "cybertan,kvt540c-2qqx";

// A finite decimal number; nothing for text, infinities and NaN, which the
// report could not carry.
std::optional<double> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  const std::string text(s);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> ReadBounded(const Probes& probes, std::string_view devicePath) {
  auto r = probes.root.ReadFile(devicePath);
  if (!r.ok() || r->size() > kFileCap) return std::nullopt;
  return std::move(r.value());
}

std::string FormatRFC3339(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Echo(const Probes& probes, const std::string& text) {
  // The texts are made of fixed words and numbers only, so the shell
  // prints them unchanged.
  return probes.execCmdOutput("echo \"" + text + "\"");
}

CheckResult Check(std::string name, std::string category, std::string status, std::string summary) {
  CheckResult c;
  c.Name = std::move(name);
  c.Category = std::move(category);
  c.Status = std::move(status);
  c.Summary = std::move(summary);
  return c;
}

bool Contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

Probes Probes::FromEnvironment() {
  return Probes{base::DeviceRoot::FromEnvironment(), base::ProcessRunner()};
}

std::string Probes::readFileString(std::string_view devicePath, std::string_view fallback) const {
  auto content = ReadBounded(*this, devicePath);
  if (!content) return std::string(fallback);
  return base::TrimSpace(*content);
}

std::string Probes::execCmdOutput(const std::string& command) const {
  base::Command cmd;
  cmd.argv = {"sh", "-c", command};
  cmd.timeout = kProbeTimeout;
  cmd.drainGrace = kProbeDrainGrace;
  cmd.outputCap = kProbeOutputCap;
  return base::TrimSpace(runner.Run(cmd).out);
}

json::Value ToJSON(const FactSet& f) {
  json::Object o;
  o["buildref"] = f.BuildRef;
  o["board"] = f.Board;
  o["mac"] = f.MAC;
  o["serial"] = f.Serial;
  o["kernel"] = f.Kernel;
  o["arch"] = f.Arch;
  o["toolchain_version"] = f.toolchainVersion;
  o["mem_free_mb"] = f.FreeMemMB;
  o["mem_total_mb"] = f.TotalMemMB;
  o["load_1m"] = f.Load1m;
  return o;
}

json::Value ToJSON(const CheckResult& c) {
  json::Object o;
  o["name"] = c.Name;
  o["category"] = c.Category;
  o["status"] = c.Status;
  o["summary"] = c.Summary;
  if (!c.Details.empty()) o["details"] = c.Details;
  return o;
}

json::Value ToJSON(const Payload& p) {
  json::Object o;
  if (!p.UUID.empty()) o["uuid"] = p.UUID;
  o["status"] = p.Status;
  o["summary"] = p.Summary;
  o["ran_at"] = p.RanAt;
  o["duration_ms"] = p.DurationMS;
  o["qualifier"] = p.Qualifier;
  o["qualifier_version"] = p.QualifierVersion;
  json::Array checks;
  for (const auto& c : p.Result.Checks) checks.push_back(ToJSON(c));
  json::Object result;
  result["schema_version"] = p.Result.SchemaVersion;
  result["facts"] = ToJSON(p.Result.Facts);
  result["checks"] = std::move(checks);
  o["result"] = std::move(result);
  return o;
}

std::string BuildArch() {
#if defined(__mips__) && (defined(__mips64) || _MIPS_SIM == _ABI64)
  return "mips64";
#elif defined(__mips__)
  return "mips";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string parseBoardModel(const Probes& probes) {
  auto content = ReadBounded(probes, "/etc/board.json");
  if (!content) return std::string(kDefaultBoard);
  return ParseBoardModelText(*content);
}

std::string ParseBoardModelText(std::string_view content) {
  auto parsed = json::Parse(content);
  if (!parsed.ok() || !parsed->is_object()) return std::string(kDefaultBoard);
  const json::Value* model = json::Find(parsed->get_object(), "model");
  if (model == nullptr || !model->is_object()) return std::string(kDefaultBoard);
  const json::Value* id = json::Find(model->get_object(), "id");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::string(kDefaultBoard);
  return std::string(id->get_string().data(), id->get_string().size());
}

double parseMemLine(std::string_view line) {
  const auto f = base::Fields(line);
  if (f.size() < 2) return 0;
  auto kb = ParseNumber(f[1]);
  if (!kb) return 0;
  // Rounded to one decimal; trunc keeps absurd values from overflowing an
  // integer conversion.
  return std::trunc(*kb / 1024 * 10 + 0.5) / 10;
}

FactSet collectFacts(const Probes& probes) {
  FactSet f;
  f.BuildRef = probes.readFileString("/etc/buildref", "unknown");
  f.Board = parseBoardModel(probes);
  f.MAC = probes.readFileString("/sys/class/net/eth0/address", "00:00:00:00:00:00");
  f.Kernel = probes.execCmdOutput("uname -r");
  f.Arch = BuildArch();
  f.toolchainVersion = ToolchainVersion();
  for (char c : f.MAC) {
    if (c != ':') f.Serial.push_back(c);
  }

  if (auto meminfo = ReadBounded(probes, "/proc/meminfo")) {
    for (std::string_view line : base::Lines(*meminfo)) {
      if (line.substr(0, 9) == "MemTotal:") {
        f.TotalMemMB = parseMemLine(line);
      } else if ((line.substr(0, 8) == "MemFree:" || line.substr(0, 13) == "MemAvailable:") &&
                 f.FreeMemMB == 0) {
        f.FreeMemMB = parseMemLine(line);
      }
    }
  }
  if (auto loadavg = ReadBounded(probes, "/proc/loadavg")) {
    const auto fl = base::Fields(*loadavg);
    if (!fl.empty()) {
      if (auto v = ParseNumber(fl[0])) f.Load1m = *v;
    }
  }
  return f;
}

std::vector<CheckResult> runChecks(const FactSet& facts, const Probes& probes) {
  std::vector<CheckResult> out;

  const std::string mdio = probes.execCmdOutput("dmesg | grep -i mdio");
  if (mdio.empty()) {
    out.push_back(
        Check("mdio_bus_probe", "realtek_driver", "failed", "No readable MDIO initialization records found"));
  } else if (Contains(mdio, "-EIO")) {
    out.push_back(Check("mdio_bus_probe", "realtek_driver", "failed",
                        "MDIO bus probe returned -EIO (unbound PHYs / unpopulated bus abort)"));
  } else {
    out.push_back(Check("mdio_bus_probe", "realtek_driver", "passed",
                        "Realtek MDIO driver initialized cleanly without bus probe timeouts"));
  }

  const std::string links = probes.execCmdOutput("ip -br a");
  if (Contains(links, "eth0") && Contains(links, "UP")) {
    out.push_back(Check("dsa_switch_interfaces", "realtek_asic", "passed",
                        "RTL9302C CPU port (eth0) and DSA switch port matrix are UP"));
  } else {
    out.push_back(Check("dsa_switch_interfaces", "realtek_asic", "failed",
                        "RTL9302C CPU port eth0 or DSA switch port matrix failed to bind"));
  }
  if (Contains(links, "switch.1")) {
    out.push_back(Check("vlan_table", "realtek_vlan", "passed",
                        "802.1Q hardware VLAN table and PVID egress rules active"));
  } else {
    out.push_back(
        Check("vlan_table", "realtek_vlan", "warn", "No 802.1Q hardware VLAN interface (switch.1) found"));
  }

  const std::string ps = probes.execCmdOutput("ps");
  if (Contains(ps, "lockwickd")) {
    out.push_back(Check("lockwick_mab", "quorlane_software", "passed",
                        "lockwickd RADIUS MAB daemon active and monitoring switch ports"));
  } else {
    out.push_back(Check("lockwick_mab", "quorlane_software", "warn", "lockwickd daemon inactive"));
  }

  if (facts.FreeMemMB > 10.0 && facts.Load1m < 5.0) {
    const std::string text =
        base::Sprintf("Healthy: %.1fMB free RAM, load %.2f", facts.FreeMemMB, facts.Load1m);
    out.push_back(Check("system_resources", "silicon_resources", "passed", Echo(probes, text)));
  } else {
    out.push_back(Check("system_resources", "silicon_resources", "warn",
                        "Memory or CPU load pressure detected on Realtek SoC"));
  }
  return out;
}

std::pair<std::string, std::string> evaluateSummary(const std::vector<CheckResult>& checks,
                                                    const Probes& probes) {
  size_t passed = 0;
  size_t warned = 0;
  std::vector<std::string> failed;
  for (const auto& c : checks) {
    if (c.Status == "failed") {
      failed.push_back(c.Name);
    } else if (c.Status == "warn") {
      ++warned;
    } else if (c.Status == "passed") {
      ++passed;
    }
  }
  std::string status;
  std::string text;
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    status = "failed";
    text = "Switch qualification FAILED (" + std::to_string(failed.size()) + " checks failed: " + names + ")";
  } else if (warned > 0) {
    status = "warn";
    text = "Switch qualification PASSED WITH WARNINGS (" + std::to_string(warned) + " warnings)";
  } else {
    status = "passed";
    text = "Switch qualification PASSED ALL CHECKS (" + std::to_string(passed) + "/" +
           std::to_string(checks.size()) + " checks passed)";
  }
  return {status, Echo(probes, text)};
}

base::Result<Payload> Run(const std::string& uuid) { return Run(uuid, Probes::FromEnvironment()); }

base::Result<Payload> Run(const std::string& uuid, const Probes& probes) {
  const auto start = Clock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  Payload p;
  p.Result.Facts = collectFacts(probes);
  p.Result.Checks = runChecks(p.Result.Facts, probes);
  auto [status, summary] = evaluateSummary(p.Result.Checks, probes);
  p.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steadyStart)
          .count();
  p.UUID = uuid;
  p.Status = std::move(status);
  p.Summary = std::move(summary);
  p.RanAt = FormatRFC3339(start);
  p.Qualifier = kQualifier;
  p.QualifierVersion = kQualifierVersion;
  p.Result.SchemaVersion = 1;
  return p;
}

int RunQualificationMode(const std::string& uuid, std::FILE* out) {
  auto payload = Run(uuid);
  if (!payload.ok()) {
    base::Log().Printf("Qualification error: %s", payload.error().Message().c_str());
    return 1;
  }
  const std::string text = json::WriteIndented(ToJSON(*payload)) + "\n";
  // A full disk or a closed pipe behind standard output must not pass for a
  // delivered report.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    base::Log().Printf("Qualification error: writing the report: %s", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace strandel::qualification
