#pragma once

// A fake switch for the collector tests: a device root with sysfs, /etc and
// /proc files, and a tool folder that is the runner's whole search path, so
// a tool the test did not install is really missing (the machine's own
// `bridge` or `ip` are never run).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "switch_device/env.h"
#include "testutil/testutil.h"

namespace strandel::switch_device::switchtest {

class SwitchFixture : public ::testing::Test {
 protected:
  strandel::testing::TempDir root_;
  strandel::testing::FakeTools tools_;

  SwitchEnv Env() const {
    return SwitchEnv{base::DeviceRoot(root_.Path()), base::ProcessRunner(tools_.Dir())};
  }

  // A tool that prints `output` exactly (no added newline) and exits with `status`.
  void Tool(const std::string& name, const std::string& output, int status = 0) {
    const std::string file = tools_.Dir() + "/" + name + ".out";
    std::ofstream(file, std::ios::binary) << output;
    tools_.Add(name, "cat '" + file + "'\nexit " + std::to_string(status));
  }

  // A tool that answers by its arguments: case "$*" in <pattern>) ... esac.
  void ToolByArgs(const std::string& name, const std::vector<std::pair<std::string, std::string>>& answers) {
    std::string body = "case \"$*\" in\n";
    int i = 0;
    for (const auto& [args, output] : answers) {
      const std::string file = tools_.Dir() + "/" + name + "." + std::to_string(i++) + ".out";
      std::ofstream(file, std::ios::binary) << output;
      body += "  \"" + args + "\") cat '" + file + "' ;;\n";
    }
    body += "  *) exit 1 ;;\nesac";
    tools_.Add(name, body);
  }

  void File(const std::string& devicePath, const std::string& content) { root_.Write(devicePath, content); }
  void Dir(const std::string& devicePath) { root_.MakeDir(devicePath); }

  static std::string Sample(const std::string& name) {
    std::ifstream f(strandel::testing::SampleDir() + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace strandel::switch_device::switchtest
