#pragma once

// Helpers shared by the executor's source files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace strandel::executor {

// Why a tool run failed ("exit status 1", "signal: 9", or why it could not
// start), or nothing when it exited with status 0.
std::optional<base::Error> ToolError(const base::ProcessResult& r);

// One entry of `uci show <package>`: a section's type line
// ("pkg.section=type", option empty, values {type}) or an option
// ("pkg.section.option='v'") or a list ("pkg.section.list='a' 'b'"), with the
// values unquoted. Anonymous sections are named as uci shows them
// ("@server[0]").
struct UciShowEntry {
  std::string section;
  std::string option;
  std::vector<std::string> values;
};

// The entries of `uci show` output, in order. Values are taken apart by
// uci's quoting, never by searching the text, so a value that contains
// ".ifname=", "=bridge-vlan", blanks or line breaks is only ever a value.
std::vector<UciShowEntry> ParseUciShow(std::string_view text);
// `uci show <package>` run directly (no shell), parsed; empty when it fails.
std::vector<UciShowEntry> UciShow(const base::ProcessRunner& runner, const std::string& package);

}  // namespace strandel::executor
