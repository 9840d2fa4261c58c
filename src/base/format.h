#pragma once

// Text forms used by log lines: "%v" of durations and free-form values,
// "%q" of texts.

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"

namespace strandel::base {

// 2s, 1m30s, 1h0m0s, 500ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The default text form of a free-form JSON value: objects as
// "map[a:1 b:[x y]]" with keys in ascending order, arrays as "[x y]", texts
// as they are, null as "<nil>", numbers in the shortest %g form (1e+06).
std::string FormatValue(const json::Value& v);

// %g-style shortest form of a double: 1, 1.5, 123456, 1e+06, 1e-05.
std::string FormatFloatG(double d);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8 (\x..).
std::string Quote(std::string_view s);

}  // namespace strandel::base
