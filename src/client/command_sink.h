#pragma once

#include "actioncable/actioncable.h"

namespace strandel::client {

// Where the session hands a server command of the confirmed subscription;
// called on the command worker, one command at a time.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void Handle(const actioncable::ServerCommand& command) = 0;
};

}  // namespace strandel::client
