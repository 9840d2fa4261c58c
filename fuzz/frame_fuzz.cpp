// Received frames: envelope, then the server command inside it. Also checks
// that what the parsers and builders produce is always well-formed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actioncable/actioncable.h"
#include "client/commands/mpsk.h"
#include "client/commands/router.h"
#include "client/commands/shell_command.h"

namespace ac = strandel::actioncable;
namespace json = strandel::json;
namespace cl = strandel::client;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto msg = ac::ParseMessage(text);
  if (msg.ok()) {
    // "message" must come out as one complete JSON value.
    if (!msg->Msg.empty()) Check(json::Parse(msg->Msg).ok());
    Check(json::Parse(ac::Serialize(*msg)).ok());
    auto cmd = ac::ParseServerCommand(*msg);
    if (cmd.ok()) {
      Check(json::Parse(ac::Serialize(*cmd)).ok());
      // What the dispatcher reads out of the command's data.
      switch (cl::RouteServerCommand(cmd->Type)) {
        case cl::ServerCommandRoute::kMpskUpdate:
          (void)cl::MpskUpdateLine(cl::parseMpskUpdate(cmd->Data));
          break;
        case cl::ServerCommandRoute::kRunShellCommand: {
          const auto req = cl::ParseShellCommandRequest(cmd->Data);
          Check(req.command.empty() == (req.route == cl::ShellCommandRoute::kIgnore));
          (void)cl::ShellCommandStartLine(req);
          break;
        }
        default:
          (void)cl::ServerCommandLogLine(cmd->Type, cmd->Data);
      }
    }
  }

  // Whatever a producer puts in an item, the frame carries it intact.
  auto value = json::Parse(text);
  if (value.ok()) {
    auto batch = ac::NewBatchIngestMessage(ac::kChannelName, text.substr(0, 16),
                                           std::span<const json::Value>(&*value, 1));
    Check(batch.ok());
    // The payload nests two levels deeper than the item.
    auto payload = json::Parse(batch->Data);
    Check(payload.ok() || payload.error().Message() == "too deep");
    auto back = ac::ParseMessage(ac::Serialize(*batch));
    Check(back.ok() && back->Data == batch->Data && back->Identifier == batch->Identifier);
  }
  return 0;
}
