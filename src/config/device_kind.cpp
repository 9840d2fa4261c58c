#include "config/device_kind.h"

#include <algorithm>

namespace strandel::config {

namespace {

// ASCII only: model ids and platform names are ASCII, and a locale-aware
// comparison would make the kind depend on the environment.
bool ContainsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

}  // namespace

DeviceKind ClassifyModel(std::string_view model, std::string_view boardModelName,
                         std::string_view boardPlatformName) {
  const bool isSwitch = ContainsIgnoringCase(model, "switch") || ContainsIgnoringCase(model, "kvt") ||
                        ContainsIgnoringCase(boardModelName, "switch") ||
                        ContainsIgnoringCase(boardPlatformName, "switch");
  return isSwitch ? DeviceKind::kSwitch : DeviceKind::kAccessPoint;
}

}  // namespace strandel::config
