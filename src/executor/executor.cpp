#include "executor/executor.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "executor/internal.h"
#include "safeapply/safeapply.h"

namespace strandel::executor {

std::optional<base::Error> ToolError(const base::ProcessResult& r) {
  if (!r.started) return base::Error(r.startError, base::ErrorKind::kNotFound);
  if (r.exited) {
    if (r.exitStatus == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(r.exitStatus));
  }
  return base::Error("signal: " + std::to_string(r.signal));
}

namespace {

using base::Error;
using base::Log;

std::string JoinCapabilities(const std::vector<std::string>& caps) {
  std::string out;
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ", ";
    out += caps[i];
  }
  return out;
}

}  // namespace

base::ProcessResult Executor::Run(std::vector<std::string> argv, bool captureOut) const {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.captureStdout = captureOut;
  return runner_.Run(cmd);
}

void Executor::ReloadService(std::string_view initScript) const {
  (void)Run({root_.Path(initScript), "reload"});
}

std::string uciGet(const base::ProcessRunner& runner, const std::string& key) {
  base::Command cmd;
  cmd.argv = {"uci", "-q", "get", key};
  const base::ProcessResult r = runner.Run(cmd);
  if (!r.Success()) return {};
  return base::TrimSpace(r.out);
}

Status uciSet(const base::ProcessRunner& runner, const std::string& key, const std::string& value) {
  base::Command cmd;
  cmd.argv = {"uci", "set", key + "=" + value};
  cmd.captureStdout = false;
  if (auto err = ToolError(runner.Run(cmd))) return *err;
  return base::Ok();
}

Status uciCommit(const base::ProcessRunner& runner, const std::string& package) {
  base::Command cmd;
  cmd.argv = {"uci", "commit", package};
  cmd.captureStdout = false;
  if (auto err = ToolError(runner.Run(cmd))) return *err;
  return base::Ok();
}

bool uciSectionExists(const base::ProcessRunner& runner, const std::string& package,
                      const std::string& section) {
  return !uciGet(runner, package + "." + section).empty();
}

Status Executor::ApplyPushState(std::string_view document) {
  auto decoded = DecodeExpectedState(document);
  if (!decoded) return Error::Wrap("unmarshal ZAD expected_state (v8)", decoded.error());
  const ZADExpectedState& st = *decoded;

  Log().Printf("Applying ZAD push_state Schema v%lld for %s (MAC: %s)",
               static_cast<long long>(st.SchemaVersion), st.Device.Name.c_str(), st.Device.MAC.c_str());
  Log().Printf("Pushed capabilities: [%s]", JoinCapabilities(st.Capabilities).c_str());

  using Provider = Status (Executor::*)(const ZADExpectedState&);
  // What each provider may commit and reload, for the rollback record.
  struct Entry {
    std::string_view capability;
    Provider provider;
    std::string_view errorPrefix;
    std::string_view package;
    std::string_view reload;
  };
  static constexpr Entry kProviders[] = {
      {"poe", &Executor::ApplyPoE, "Error applying PoE: ", "poe", "poe"},
      {"stp", &Executor::ApplySTP, "Error applying STP: ", "network", "network"},
      {"vlans", &Executor::ApplyVLANs, "Error applying VLANs: ", "network", "network"},
      {"credentials", &Executor::ApplyCredentials, "Error applying Credentials: ", "", ""},
      {"admin_status", &Executor::ApplyAdminStatus, "Error applying AdminStatus: ", "", ""},
      {"wired_radius", &Executor::ApplyWiredRadius, "Error applying WiredRadius: ", "lockwickd", "lockwickd"},
  };
  std::vector<std::string> reloads;
  // While a provider runs, every tool it starts (through runner_) is a step
  // of its sequence; the runner is given back afterwards.
  struct SequenceScope {
    base::ProcessRunner& runner;
    const base::ProcessRunner whole;
    base::ToolSequence sequence;
    SequenceScope(base::ProcessRunner& r, const base::OneShot* stop)
        : runner(r), whole(r), sequence(stop, Log()) {
      runner = whole.In(sequence);
    }
    ~SequenceScope() { runner = whole; }
  };
  for (size_t i = 0; i < st.Capabilities.size(); ++i) {
    const std::string& cap = st.Capabilities[i];
    if (stopSignal != nullptr && stopSignal->Fired()) {
      if (guard != nullptr && !reloads.empty()) guard->Applied(reloads);
      std::string left;
      for (size_t j = i; j < st.Capabilities.size(); ++j) left += (j > i ? ", " : "") + st.Capabilities[j];
      return Error("stopped before: " + left, base::ErrorKind::kStopped);
    }
    for (const Entry& e : kProviders) {
      if (cap != e.capability) continue;
      if (guard != nullptr && !e.package.empty()) {
        if (Status s = guard->Begin({std::string(e.package)}, "expected_state"); !s) {
          Log().Print(std::string(e.errorPrefix) + s.error().Message());
          break;
        }
        if (std::find(reloads.begin(), reloads.end(), e.reload) == reloads.end())
          reloads.emplace_back(e.reload);
      }
      SequenceScope scope(runner_, stopSignal);
      if (Status s = (this->*e.provider)(st); !s) {
        Log().Print(std::string(e.errorPrefix) + s.error().Message());
      }
      break;
    }
  }
  if (guard != nullptr && !reloads.empty()) guard->Applied(reloads);
  return base::Ok();
}

int RunApplyPushStateFile(const std::string& path, const base::OneShot* stop) {
  auto data = base::ReadWholeFile(path);
  if (!data) {
    Log().Printf("Failed to read push_state file %s: %s", path.c_str(), data.error().Message().c_str());
    return 1;
  }
  const base::DeviceRoot root = base::DeviceRoot::FromEnvironment();
  const base::ProcessRunner runner;
  // The running agent confirms the change when it next reaches its
  // controller, or rolls it back.
  safeapply::Guard guard(root, runner, Log());
  Executor ex(root, runner);
  ex.DeviceType = "switch";
  ex.WiredRadiusEnabled = true;
  ex.stopSignal = stop;
  ex.guard = &guard;
  if (Status s = ex.ApplyPushState(*data); !s) {
    Log().Printf("Failed to apply push_state: %s", s.error().Message().c_str());
    return 1;
  }
  Log().Print("Successfully applied mock push_state JSON file natively!");
  return 0;
}

}  // namespace strandel::executor
