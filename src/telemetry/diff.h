#pragma once

// The "configuration_diff" report: a line diff between the previous and the
// new pushed configuration, both written as indented JSON.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace strandel::telemetry {

struct DiffOp {
  char kind = ' ';  // ' ' kept, '-' only in the old text, '+' only in the new text
  std::string text;
  bool operator==(const DiffOp&) const = default;
};

// Longest-common-subsequence line diff. Equal lines are taken as soon as
// they meet; at a tie a removal is written before an addition. Memory stays
// near O(sqrt(|a|) * |b| / 8) bytes instead of a full table of integers.
std::vector<DiffOp> diffOps(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// "--- old\n+++ new\n@@ -1,|a| +1,|b| @@\n" and then every op as kind, text, "\n".
std::string unifiedDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                        std::string_view oldLabel, std::string_view newLabel);

// The top-level members except "uuid", keys sorted at every level, indented
// by two blanks. A missing object gives "{}".
std::string marshalConfigForDiff(const json::Object* config);

// Splits at "\n"; an empty text gives no lines.
std::vector<std::string_view> SplitLines(std::string_view text);

// The "configuration_diff" item, or none when both configurations give the
// same text.
std::optional<json::Value> GenerateConfigurationDiff(const json::Object* previous,
                                                     const json::Object* current);

}  // namespace strandel::telemetry
