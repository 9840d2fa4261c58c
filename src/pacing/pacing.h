#pragma once

// Deterministic spreading of agent-upgrade reconnects across a site: each
// device waits a delay derived from its MAC address, so the devices of one
// site reconnect evenly over a window that grows with their number.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace strandel::pacing {

// Populations below this reconnect at once.
inline constexpr int32_t kMinPacedPopulation = 20;
// On average this many devices reconnect per second of the window.
inline constexpr double kDevicesPerSecond = 3.0;
inline constexpr std::chrono::seconds kMaxWindow{1800};
inline constexpr std::string_view kHashPrefix = "client_upgrade";

// The MAC without ":" and "-", lower-cased: "AA:BB-cc" -> "aabbcc".
std::string compactMAC(std::string_view mac);

// The first 8 bytes of SHA-256("<prefix>_<compact mac>") (no prefix and no
// "_" when prefix is empty), read as a big-endian number.
uint64_t deterministicHashInt(std::string_view mac, std::string_view prefix);

// 0 s to 1799 s; 0 for an empty MAC or a population below 20.
std::chrono::seconds CalculateClientUpgradeDelay(std::string_view mac, int32_t population);

}  // namespace strandel::pacing
