#pragma once

// Small text helpers without streams or locales (a stream brings the whole
// locale machinery into a static executable): splitting command output into
// lines and words, trimming, and ASCII case.

#include <string>
#include <string_view>
#include <vector>

namespace strandel::base {

// Leading and trailing ASCII white space removed.
std::string TrimSpace(std::string_view s);

// Equal when ASCII letters are compared without regard to case; every other
// byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The text with its ASCII letters in lower case, other bytes as they are.
std::string Lower(std::string_view s);

// Splits at runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view line);

// Splits at "\n" (an empty text gives one empty line).
std::vector<std::string_view> Lines(std::string_view text);

}  // namespace strandel::base
