#pragma once

// Works out what device the agent runs on: board description, UCI, network
// interfaces and firmware release files, with the configuration's "ap"
// section as the fallback (and as the only source on a simulated device).

#include <string>
#include <string_view>
#include <vector>

#include "base/device.h"
#include "base/error.h"
#include "base/process.h"
#include "config/config.h"
#include "config/device_kind.h"

namespace strandel::discovery {

struct Identity {
  std::string DeviceType;  // "access_point" or "switch": config::DeviceTypeName
  std::string SerialNumber;
  std::string MACAddress;
  std::string Model;
  std::string FirmwareVersion;
  std::string StrandelVersion;
  std::string Manufacturer;
  std::vector<std::string> Capabilities;
};

// The parts of /etc/board.json the agent uses.
struct BoardJSON {
  std::string modelID;
  std::string modelName;
  std::string platformName;
  std::string labelMAC;
};

// Decodes a board description as strictly as the configuration: keys match
// without regard to case, other keys are ignored, and a wrong JSON type in
// any key that is read makes the whole document an error. JSON null reads
// as an empty board.
base::Result<BoardJSON> ParseBoardJSON(std::string_view text);

// The firmware revision in an /etc/openwrt_release text: the rest of the
// first line starting "DISTRIB_REVISION=", leading and trailing quotes
// removed; "" when no line starts so.
std::string ParseReleaseRevision(std::string_view text);

// Never fails: a value no source provides stays empty (the firmware version
// alone falls back to "OpenWrt-Unknown"). Device files are read under
// `root`; "uci" is run through `runner`.
Identity DiscoverIdentity(const config::Config& cfg, const base::DeviceRoot& root,
                          const base::ProcessRunner& runner);
// The same with the environment's device root and search path.
Identity DiscoverIdentity(const config::Config& cfg);

// The identity of a device without a board description: the configuration
// alone.
Identity identityFromConfig(const config::Config& cfg);

// The address of the first interface (by index) that is up, not loopback
// and has a 6-byte hardware address, from /sys/class/net under root.
base::Result<std::string> discoverPrimaryMAC(const base::DeviceRoot& root);

// Trimmed, lower case, "-" replaced by ":"; the format is not checked.
std::string normalizeMAC(std::string_view mac);

// Manufacturer name derived from the model text.
std::string ManufacturerForModel(std::string_view model);

}  // namespace strandel::discovery
