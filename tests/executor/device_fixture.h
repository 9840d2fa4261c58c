#pragma once

// A fake switch for the executor's tests: a fixture root with UCI packages
// under etc/config (kept by the stateful fake uci), fake ip, bridge, ubus
// and chpasswd first on PATH, and fake init scripts under etc/init.d. Every
// tool call lands in one log so tests can check order across tools.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "executor/executor.h"
#include "testutil/testutil.h"

namespace strandel::testing {

class FakeSwitch {
 public:
  FakeSwitch() {
    const std::string fakes = std::string(STRANDEL_SOURCE_DIR) + "/tests/fakes/";
    root.MakeDir("etc/config");
    root.MakeDir("etc/init.d");
    root.MakeDir("tmp");
    tools.Add("uci", "exec '" + fakes + "uci' \"$@\"");
    for (const char* tool : {"ip", "bridge", "ubus", "chpasswd"})
      Link(fakes + "recorder", tools.Dir() + "/" + tool);
    for (const char* script : {"network", "lockwickd"})
      Link(fakes + "recorder", root.Join("etc/init.d/") + script);
    ::setenv("FAKE_UCI_ROOT", root.Path().c_str(), 1);
    ::setenv("FAKE_TOOLS_LOG", tools.CallsLog().c_str(), 1);
    ::setenv("FAKE_TOOLS_DATA", data.Path().c_str(), 1);
    ::unsetenv("FAKE_UCI_FAIL");
  }
  ~FakeSwitch() {
    ::unsetenv("FAKE_UCI_ROOT");
    ::unsetenv("FAKE_TOOLS_LOG");
    ::unsetenv("FAKE_TOOLS_DATA");
    ::unsetenv("FAKE_UCI_FAIL");
  }

  executor::Executor MakeExecutor(bool wiredRadius = true) const {
    executor::Executor ex{base::DeviceRoot(root.Path()), base::ProcessRunner()};
    ex.DeviceType = "switch";
    ex.WiredRadiusEnabled = wiredRadius;
    return ex;
  }

  // A committed UCI package in OpenWrt's file format.
  void Package(const std::string& name, const std::string& text) const {
    root.Write("etc/config/" + name, text);
  }
  // Canned answers of a recorder tool: printed output and exit status.
  void Answer(const std::string& tool, const std::string& out, int status = 0) const {
    data.Write(tool + ".out", out);
    data.Write(tool + ".status", std::to_string(status));
  }
  // Makes the recorder keep what the tool gets on standard input.
  void KeepStdin(const std::string& tool) const { data.Write(tool + ".stdin", ""); }
  std::string Stdin(const std::string& tool) const { return data.Read(tool + ".stdin"); }
  // Fails calls of the fake uci: "commit:poe", "set", ...
  void FailUci(const std::string& spec) const { ::setenv("FAKE_UCI_FAIL", spec.c_str(), 1); }

  // `uci show` of a package (staged changes included), one line each.
  std::vector<std::string> Show(const std::string& pkg) const {
    const std::string out = ShowText(pkg);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // The same as uci prints it (values may span lines).
  std::string ShowText(const std::string& pkg) const { return Uci({"uci", "show", pkg}); }
  // `uci get` of an option, without the final line break.
  std::string UciGet(const std::string& key) const {
    std::string out = Uci({"uci", "get", key});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Whether the package has changes that were not committed.
  bool Staged(const std::string& pkg) const {
    return ::access(root.Join("tmp/.uci/" + pkg).c_str(), F_OK) == 0;
  }
  std::string Committed(const std::string& pkg) const { return root.Read("etc/config/" + pkg); }

  std::vector<std::string> Calls() const { return tools.Calls(); }
  // The calls whose line starts with prefix.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
  }

  TempDir root;
  FakeTools tools;
  TempDir data;

 private:
  // A uci call of the test itself: not in the calls log, output kept whole.
  std::string Uci(std::vector<std::string> argv) const {
    ::unsetenv("FAKE_TOOLS_LOG");
    base::Command cmd;
    cmd.argv = std::move(argv);
    cmd.captureStdout = true;
    const base::ProcessResult r = base::ProcessRunner().Run(cmd);
    ::setenv("FAKE_TOOLS_LOG", tools.CallsLog().c_str(), 1);
    return r.Success() ? r.out : std::string();
  }

  static void Link(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) std::abort();
  }
};

}  // namespace strandel::testing
