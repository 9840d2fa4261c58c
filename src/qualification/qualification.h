#pragma once

// Switch self-qualification: a few facts about the device, five read-only
// checks of its switch driver, VLAN set-up, MAC-authentication daemon and
// resources, and a verdict. Used by the one-shot command-line mode and by
// the controller's "run-qualification" shell command.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/device.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace strandel::qualification {

inline constexpr std::string_view kQualifier = "quorlane_strandel_switch/qualification";
inline constexpr std::string_view kQualifierVersion = "1.1.0";

struct FactSet {
  std::string BuildRef;
  std::string Board;
  std::string MAC;
  std::string Serial;
  std::string Kernel;
  std::string Arch;
  // Compiler that built the agent, e.g. "gcc 12.2.0"; key "toolchain_version".
  std::string toolchainVersion;
  double FreeMemMB = 0;
  double TotalMemMB = 0;
  double Load1m = 0;
};

struct CheckResult {
  std::string Name;
  std::string Category;
  std::string Status;  // "passed", "warn" or "failed"
  std::string Summary;
  json::Object Details;  // left out of the JSON when empty
};

struct PayloadResult {
  int SchemaVersion = 1;
  FactSet Facts;
  std::vector<CheckResult> Checks;
};

struct Payload {
  std::string UUID;  // left out of the JSON when empty
  std::string Status;
  std::string Summary;
  std::string RanAt;  // RFC 3339, UTC, whole seconds
  int64_t DurationMS = 0;
  std::string Qualifier;
  std::string QualifierVersion;
  PayloadResult Result;
};

// Record forms, fields in declared order.
json::Value ToJSON(const FactSet& f);
json::Value ToJSON(const CheckResult& c);
json::Value ToJSON(const Payload& p);

// Where the probes look: device files under `root`, commands through
// `runner` (each in "sh -c" with a 3 s limit).
struct Probes {
  base::DeviceRoot root;
  base::ProcessRunner runner;

  static Probes FromEnvironment();

  // readFileString: the trimmed file, or `fallback` when it cannot be read.
  std::string readFileString(std::string_view devicePath, std::string_view fallback) const;
  // execCmdOutput: standard output of `sh -c command`, trimmed; empty when
  // nothing could be captured. Exit status and errors are ignored.
  std::string execCmdOutput(const std::string& command) const;
};

// Never fails; the error result exists for callers that treat it uniformly
// with other operations.
base::Result<Payload> Run(const std::string& uuid);
base::Result<Payload> Run(const std::string& uuid, const Probes& probes);

FactSet collectFacts(const Probes& probes);
std::vector<CheckResult> runChecks(const FactSet& facts, const Probes& probes);
// (status, summary)
std::pair<std::string, std::string> evaluateSummary(const std::vector<CheckResult>& checks,
                                                    const Probes& probes);

std::string parseBoardModel(const Probes& probes);
// The same for the text of a board description: its "model" "id" when that
// is a non-empty text, else the default board.
std::string ParseBoardModelText(std::string_view content);
// The second field of a /proc/meminfo line in kB, as MB to one decimal.
double parseMemLine(std::string_view line);

// The processor architecture and the toolchain this binary was built for.
std::string BuildArch();
std::string ToolchainVersion();

// The one-shot mode: runs the qualification, prints the report as indented
// JSON and a newline to `out` and returns the process exit status (0, or 1
// after logging "Qualification error: %v").
int RunQualificationMode(const std::string& uuid, std::FILE* out = stdout);

}  // namespace strandel::qualification
