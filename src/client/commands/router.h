#pragma once

// Which handler a server command of the confirmed subscription goes to.
// Runs on the session's command worker, one command at a time: a long shell
// command holds back the frames behind it, which is what the controller
// expects.

#include <optional>
#include <string>
#include <string_view>

#include "actioncable/actioncable.h"
#include "base/json.h"
#include "client/command_sink.h"
#include "client/link.h"

namespace strandel::client {

class PushState;
class ShellCommands;

// What a server command type asks for; compared exactly.
enum class ServerCommandRoute {
  kIgnore,  // empty type: nothing, no log
  kPushState,
  kLedControl,  // logged only
  kMpskUpdate,
  kRunShellCommand,
  kPushNeighborList,  // logged only
  kUnknown,           // logged as unknown
};

ServerCommandRoute RouteServerCommand(std::string_view type);

// The line logged for the types that are only logged: "Received
// led_control: map[...]", "Received push_neighbor_list", "Unknown server
// command type: <type>". None for every other type.
std::optional<std::string> ServerCommandLogLine(std::string_view type, const json::Object& data);

class CommandRouter final : public CommandSink {
 public:
  CommandRouter(SessionLink& link, PushState& pushState, ShellCommands& shell)
      : link_(link), pushState_(pushState), shell_(shell) {}

  void Handle(const actioncable::ServerCommand& command) override;

 private:
  SessionLink& link_;
  PushState& pushState_;
  ShellCommands& shell_;
};

}  // namespace strandel::client
