#pragma once

// One run of a device against the controller, in the order it happens:
// certificates, dial, session, tasks, wait, tasks stopped in reverse,
// close. The device's context is borrowed; everything else lives and dies
// with the run.

#include "base/error.h"
#include "base/sync.h"
#include "client/device_context.h"

namespace strandel::client {

// Ends without error when the stop signal fires, with "connection lost"
// when the session drops, or with the step that failed ("register
// certificates: …", "connect: …", "wait for welcome: …", "subscribe: …").
[[nodiscard]] base::Status RunSession(DeviceContext& device, const base::OneShot& stop);

}  // namespace strandel::client
