#include "client/commands/router.h"

#include "base/format.h"
#include "client/commands/mpsk.h"
#include "client/commands/push_state.h"
#include "client/commands/shell_command.h"

namespace strandel::client {

ServerCommandRoute RouteServerCommand(std::string_view type) {
  if (type.empty()) return ServerCommandRoute::kIgnore;
  if (type == "push_state") return ServerCommandRoute::kPushState;
  if (type == "led_control") return ServerCommandRoute::kLedControl;
  if (type == "mpsk_update") return ServerCommandRoute::kMpskUpdate;
  if (type == "run_shell_command") return ServerCommandRoute::kRunShellCommand;
  if (type == "push_neighbor_list") return ServerCommandRoute::kPushNeighborList;
  return ServerCommandRoute::kUnknown;
}

std::optional<std::string> ServerCommandLogLine(std::string_view type, const json::Object& data) {
  switch (RouteServerCommand(type)) {
    case ServerCommandRoute::kLedControl:
      return "Received led_control: " + base::FormatValue(json::Value(data));
    case ServerCommandRoute::kPushNeighborList:
      return std::string("Received push_neighbor_list");
    case ServerCommandRoute::kUnknown:
      return "Unknown server command type: " + std::string(type);
    default:
      return std::nullopt;
  }
}

void CommandRouter::Handle(const actioncable::ServerCommand& command) {
  switch (RouteServerCommand(command.Type)) {
    case ServerCommandRoute::kIgnore:
      return;
    case ServerCommandRoute::kPushState:
      pushState_.Handle(command.Data, command.hasData);
      return;
    case ServerCommandRoute::kMpskUpdate:
      handleMpskUpdate(command.Data, link_.Log());
      return;
    case ServerCommandRoute::kRunShellCommand:
      shell_.Handle(command.Data);
      return;
    case ServerCommandRoute::kLedControl:
    case ServerCommandRoute::kPushNeighborList:
    case ServerCommandRoute::kUnknown:
      if (auto line = ServerCommandLogLine(command.Type, command.Data)) link_.Log().Print(*line);
      return;
  }
}

}  // namespace strandel::client
