#pragma once

// Applying a pushed configuration object to a switch with the device's own
// tools: root password hash, per-port state, PoE, spanning-tree guard and
// edge settings, MAC-authentication guards and the bridge VLAN table.

#include <string>
#include <string_view>

#include "base/device.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"

namespace strandel::base {
class OneShot;
}
namespace strandel::safeapply {
class Guard;
}

namespace strandel::executor {

// Deletes every bridge-vlan section of the network package except "v1".
// The only command of this module that runs through a shell; it is fixed
// text with nothing from the controller in it.
inline constexpr std::string_view kDeleteBridgeVlansPipeline =
    "uci show network | grep '=bridge-vlan' | cut -d. -f2 | grep -v '^v1=' | cut -d= -f1 | "
    "sort -u | xargs -I {} uci delete network.{}";

// A VLAN identifier as text: texts unchanged, numbers with no fraction
// digits rounded to the nearest integer (exact halves to the even
// neighbour), anything else empty.
std::string VlanIdentifier(const json::Value& v);

// Whether a VLAN identifier from VlanIdentifier is written at all: "", "0"
// and "1" are not (VLAN 1 is the device's own and never rewritten here).
bool UsableVlan(std::string_view id);

// Whether a name can stand as a UCI section name inside a "pkg.section.opt"
// argument: letters, digits and '_'. Anything else ('.', '=', blanks) would
// make uci address or set a different option than the one meant.
bool UciSafeName(std::string_view name);

// The PoE port of a switch port: "lan7" -> "7", "lan" -> "", "eth0" -> "eth0".
std::string PoePort(std::string_view portName);

// Applies `configuration` (a push_state data object on a switch). Never
// fails: tools that are missing or exit non-zero are ignored and the next
// step runs. The tools run one after another as one base::ToolSequence:
// `end` firing (the session ending, the agent stopping) does not cut the
// configuration in half; it only bounds the time the rest may take. Log
// lines go to `log`; they never carry the password hash or other
// configuration values beyond port names and VLAN numbers. With a `guard`,
// the committed content of the packages it commits is kept first, and the
// change is rolled back unless the controller is reached afterwards; when
// that record cannot be written, nothing is committed.
void applyConfiguration(const json::Object& configuration, const base::ProcessRunner& runner,
                        const base::DeviceRoot& root, base::Logger& log, const base::OneShot* end = nullptr,
                        safeapply::Guard* guard = nullptr);

}  // namespace strandel::executor
