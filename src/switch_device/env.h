#pragma once

// What the switch collectors (ports, snapshot documents, wired clients)
// share: where they read the device and how they read it without trusting
// it. Tools and device files may print anything; every helper here bounds
// what it keeps and reports failure instead of throwing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/device.h"
#include "base/json.h"
#include "base/process.h"

namespace strandel::switch_device {

// Device files resolve under `root`; tools are found by `runner`. On the
// device both are the defaults; tests point them at a fixture tree and a
// folder of fake tools.
struct SwitchEnv {
  base::DeviceRoot root;
  base::ProcessRunner runner;
  // Tools have no time limit, but one still running when this fires is
  // killed: a hung ubus must not hold up the end of a session.
  const base::OneShot* stop = nullptr;

  // STRANDEL_DEVICE_ROOT (or "/") and the search path of the environment.
  static SwitchEnv FromEnvironment();
};

// True when env.root is an OpenWrt board (it has /etc/board.json, the file
// that also tells identity discovery a real device from a simulated one).
// Elsewhere, a development machine above all, /sys/class/net and
// /proc/net/arp describe the host, not a device: its interfaces and ARP
// neighbours must not show up as the access point's ports and wired clients.
bool HasDeviceCollectors(const SwitchEnv& env);

namespace switchio {

// Largest outputs kept from the tools. A switch's forwarding database can
// hold some ten thousand entries; the JSON tools print far less than 1 MiB
// even on large switches. What goes beyond is dropped, never buffered.
inline constexpr size_t kFDBOutputCap = 4u << 20;
inline constexpr size_t kJSONOutputCap = 1u << 20;
inline constexpr size_t kSmallOutputCap = 64u << 10;
// sysfs attributes never exceed a page; a bigger file is not one.
inline constexpr size_t kAttributeCap = 4096;
inline constexpr size_t kConfigFileCap = 1u << 20;
inline constexpr size_t kTableFileCap = 4u << 20;

struct Text {
  std::string data;
  bool truncated = false;  // more was there than the cap allowed
};

// Standard output of a tool run without a shell and without a time limit
// (only env.stop ends it early), or nothing when it could not start, exited
// non-zero or was killed.
std::optional<Text> RunTool(const SwitchEnv& env, std::vector<std::string> argv, size_t cap);

// Up to `cap` bytes of a device file; nothing when it cannot be read.
std::optional<Text> ReadDeviceFile(const SwitchEnv& env, std::string_view devicePath, size_t cap);

// A small file whole, trimmed of surrounding white space; nothing when it
// cannot be read or is larger than `cap` (a cut value would be a wrong one).
std::optional<std::string> ReadTrimmed(const SwitchEnv& env, std::string_view devicePath,
                                       size_t cap = kAttributeCap);

// Where the kernel lists the network interfaces.
inline constexpr std::string_view kNetDir = "/sys/class/net";

// Entry names of a device directory in ascending byte order, without "."
// and ".."; nothing when the directory cannot be listed.
std::optional<std::vector<std::string>> ListDir(const SwitchEnv& env, std::string_view devicePath);

// The text without a last line that has no newline: when output was cut at
// a cap its last line is partial and would read as a different value.
std::string_view DropPartialLine(std::string_view text);

// A decimal integer with an optional sign and nothing else; nothing when
// it has other characters or does not fit 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

std::string ToUpper(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);

// Members of decoded tool output, lenient by design: a member of the wrong
// type is treated as absent so that one odd value costs one field only.
const json::Object* ObjectMember(const json::Object& obj, std::string_view key);
const json::Array* ArrayMember(const json::Object& obj, std::string_view key);
std::string StringMember(const json::Object& obj, std::string_view key);
std::optional<bool> BoolMember(const json::Object& obj, std::string_view key);
// An integral number that fits a signed 64-bit value; 0 otherwise.
int64_t Int64Member(const json::Object& obj, std::string_view key);

}  // namespace switchio
}  // namespace strandel::switch_device
