#include "client/client.h"

namespace strandel::client {

// Commands are acknowledged in the log until their handlers exist; the
// reader hands over only commands of a confirmed subscription.
void Client::handleServerCommand(const base::OneShot& /*stop*/, const actioncable::ServerCommand& command) {
  logger_.Printf("📨 Received server command: %s", command.Type.c_str());
}

}  // namespace strandel::client
