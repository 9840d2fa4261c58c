#pragma once

// Whether the agent runs as an access point or as a switch. The
// configuration's ap.device_type and the identity announced to the
// controller carry it as text ("access_point" or "switch"); code that acts on
// it asks for the kind instead of comparing that text.

#include <string_view>

namespace strandel::config {

enum class DeviceKind { kAccessPoint, kSwitch };

// "switch" is a switch; any other text (an empty type, an override given on
// the command line as typed) an access point, as the devices have always
// treated it.
constexpr DeviceKind KindOfDeviceType(std::string_view deviceType) {
  return deviceType == "switch" ? DeviceKind::kSwitch : DeviceKind::kAccessPoint;
}

// The text the configuration file and the wire use for a kind.
constexpr std::string_view DeviceTypeName(DeviceKind kind) {
  return kind == DeviceKind::kSwitch ? "switch" : "access_point";
}

// The kind a device's model names, without regard to letter case: a switch
// when `model` (the configuration's ap.model, or the board's model id)
// contains "switch" or "kvt" (the switch family's model ids), or when the
// board's model name or platform name contains "switch"; otherwise an access
// point. "kvt" counts in the model id only: a marketing name may quote it.
DeviceKind ClassifyModel(std::string_view model, std::string_view boardModelName = {},
                         std::string_view boardPlatformName = {});

}  // namespace strandel::config
