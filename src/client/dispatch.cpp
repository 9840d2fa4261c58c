#include "actioncable/actioncable.h"
#include "base/testing_time.h"
#include "client/client.h"
#include "client/mpsk.h"
#include "client/shell_command.h"
#include "qualification/qualification.h"

namespace strandel::client {

namespace {

// How long a shell reply waits for room in the outgoing queue before it is
// dropped; the reader thread is held for that time.
constexpr auto kReplyQueueWait = std::chrono::seconds(5);

}  // namespace

// Runs on the reader thread, one command at a time: a long shell command
// holds back the frames behind it, which is what the controller expects.
void Client::handleServerCommand(const base::OneShot& stop, const actioncable::ServerCommand& command) {
  switch (routeServerCommand(command.Type)) {
    case ServerCommandRoute::kIgnore:
      return;
    case ServerCommandRoute::kPushState:
      handlePushState(stop, command.Data, command.HasData);
      return;
    case ServerCommandRoute::kMpskUpdate:
      handleMpskUpdate(command.Data, logger_);
      return;
    case ServerCommandRoute::kRunShellCommand:
      handleRunShellCommand(stop, command.Data);
      return;
    case ServerCommandRoute::kLedControl:
    case ServerCommandRoute::kPushNeighborList:
    case ServerCommandRoute::kUnknown:
      if (auto line = serverCommandLogLine(command.Type, command.Data)) logger_.Print(*line);
      return;
  }
}

void Client::handleRunShellCommand(const base::OneShot& stop, const json::Object& data) {
  const ShellCommandRequest request = parseShellCommandRequest(data);
  if (request.route == ShellCommandRoute::kIgnore) return;
  logger_.Print(shellCommandStartLine(request));

  if (request.route == ShellCommandRoute::kQualification) {
    auto payload = qualification::Run(request.uuid);
    // The qualification reports its own failures inside the payload; an
    // error here means there is nothing to report at all.
    if (!payload) return;
    std::vector<json::Value> items{MakeQualificationResultItem(qualification::ToJSON(*payload))};
    (void)SendBatchIngest(stop, items);
    logger_.Print(qualificationIngestedLine(request.uuid));
    return;
  }

  // Shortened by the test time scale like the session's other bounds, never
  // below what a slow machine needs; unscaled in production.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(base::ScaledBound(kShellCommandTimeout));
  const ShellCommandReply reply = runShellCommand(runner_, request.command, request.uuid, &stop, limit);

  auto msg = actioncable::NewShellCommandOutput(actioncable::kChannelName, config_->AP.SerialNumber, reply.command,
                                                reply.uuid, reply.output, reply.exitCode);
  if (!msg) {
    logger_.Printf("❌ Failed to build shell_command_output: %s", msg.error().Message().c_str());
    return;
  }
  if (!sendChan_.Push(actioncable::Serialize(*msg), kReplyQueueWait, &stop)) {
    // A stopped session drops the reply without a word; only a queue that
    // stayed full is worth a line.
    if (!stop.Fired()) logger_.Printf("❌ shell_command_output send timeout (uuid: %s)", reply.uuid.c_str());
    return;
  }
  logger_.Printf("📤 Sent shell_command_output (uuid: %s, exit: %d)", reply.uuid.c_str(), reply.exitCode);
}

}  // namespace strandel::client
