#pragma once

// Splitting command output into lines and words without streams (a stream
// brings the whole locale machinery into a static executable).

#include <string_view>
#include <vector>

namespace strandel::base {

// Splits at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view line);

// Splits at "\n" (an empty text gives one empty line).
std::vector<std::string_view> Lines(std::string_view text);

}  // namespace strandel::base
