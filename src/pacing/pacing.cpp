#include "pacing/pacing.h"

#include <algorithm>

#include "base/encoding.h"

namespace strandel::pacing {

std::string compactMAC(std::string_view mac) {
  std::string out;
  out.reserve(mac.size());
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

uint64_t deterministicHashInt(std::string_view mac, std::string_view prefix) {
  std::string input = compactMAC(mac);
  if (!prefix.empty()) input = std::string(prefix) + "_" + input;
  const base::Sha256Digest digest = base::Sha256(input);
  // Assembled byte by byte: the result must not depend on the host's byte
  // order or alignment.
  uint64_t x = 0;
  for (size_t i = 0; i < 8; ++i) x = (x << 8) | digest[i];
  return x;
}

std::chrono::seconds CalculateClientUpgradeDelay(std::string_view mac, int32_t population) {
  if (population < kMinPacedPopulation) return std::chrono::seconds{0};
  const double window = std::clamp(static_cast<double>(population) / kDevicesPerSecond, 0.0,
                                   static_cast<double>(kMaxWindow.count()));
  const auto windowSeconds = static_cast<uint64_t>(window);
  if (windowSeconds == 0 || mac.empty()) return std::chrono::seconds{0};
  const uint64_t delay = deterministicHashInt(mac, kHashPrefix) % windowSeconds;
  return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(delay)};
}

}  // namespace strandel::pacing
