#pragma once

// The simulated firmware-upgrade report sent when the controller pushes a new
// target firmware version.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "simulated_ap/population.h"

namespace strandel::simulated_ap {

// The documents of the sequence, built from their arguments alone: `now` in
// whole seconds since the epoch, `delaySeconds` the device's delay before
// the upgrade (SendSlot::firmwareDelaySeconds).
json::Value GenerateFirmwareSha256Verification(const config::Config& config, std::string_view version,
                                               bool success);
json::Value GenerateFirmwareUpgradeScheduled(int64_t now, int delaySeconds, std::string_view version);
json::Value GenerateFirmwareUpgradeStarting(int64_t now, std::string_view version);
json::Value GenerateFirmwareUpgradeCancelled(std::string_view version);

// The items of the sequence, in order: verification, then scheduled and
// starting, or cancelled when simulation.firmware_upgrade_fails is set.
std::vector<json::Value> FirmwareSequenceItems(const Generator& gen, std::string_view version);

// The send step (sendGeneratedItems): encodes and queues one batch, logging
// its own failures.
using SendGeneratedItemsFn = std::function<void(const base::OneShot& stop, std::vector<json::Value> items)>;

// Builds the sequence, hands it to send as one batch, then logs
// "📤 Sent firmware upgrade sequence for %s (fail=%v)" (also when the send
// step could not queue it).
void emitFirmwareSequence(const Generator& gen, const base::OneShot& stop, std::string_view version,
                          const SendGeneratedItemsFn& send, base::Logger& logger);

}  // namespace strandel::simulated_ap
