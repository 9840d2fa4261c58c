#include "client/commands/shell_command.h"

#include "actioncable/actioncable.h"
#include "base/testing_time.h"
#include "qualification/qualification.h"

namespace strandel::client {
namespace {

std::string TextMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

bool IsQualificationCommand(std::string_view command) {
  return command.find(kQualificationTrigger) != std::string_view::npos;
}

ShellCommandRequest ParseShellCommandRequest(const json::Object& data) {
  ShellCommandRequest req;
  req.command = TextMember(data, "command");
  req.uuid = TextMember(data, "uuid");
  if (req.command.empty()) {
    req.route = ShellCommandRoute::kIgnore;
  } else if (IsQualificationCommand(req.command)) {
    req.route = ShellCommandRoute::kQualification;
  } else {
    req.route = ShellCommandRoute::kShell;
  }
  return req;
}

std::string ShellCommandStartLine(const ShellCommandRequest& request) {
  return "⚡ Executing WSS shell command (uuid: " + request.uuid + "): " + request.command;
}

std::string QualificationIngestedLine(std::string_view uuid) {
  return "✅ Executed and ingested switch qualification (uuid: " + std::string(uuid) + ")";
}

std::string JoinShellOutput(std::string_view out, std::string_view err) {
  std::string joined;
  joined.reserve(out.size() + err.size() + 1);
  joined.append(out);
  if (!err.empty()) {
    if (!out.empty()) joined.push_back('\n');
    joined.append(err);
  }
  return joined;
}

int ShellExitCode(const base::ProcessResult& result) {
  if (!result.started) return 1;
  if (result.exited) return result.exitStatus;
  return -1;
}

size_t LimitShellOutput(std::string& output, size_t alreadyDropped, size_t limit) {
  size_t dropped = alreadyDropped;
  if (output.size() > limit) {
    size_t cut = limit;
    // Back off to the start of a UTF-8 sequence so the kept part stays valid
    // text; at most three continuation bytes precede a lead byte.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80; ++i) {
      --cut;
    }
    dropped += output.size() - cut;
    output.resize(cut);
  }
  if (dropped == 0) return 0;
  if (!output.empty() && output.back() != '\n') output.push_back('\n');
  output += base::Sprintf("[%llu bytes of output dropped]\n", static_cast<unsigned long long>(dropped));
  return dropped;
}

ShellCommandReply RunShellCommand(const base::ProcessRunner& runner, std::string_view command,
                                  std::string_view uuid, const base::OneShot* stop,
                                  std::chrono::milliseconds timeout) {
  base::Command cmd;
  cmd.argv = {"sh", "-c", std::string(command)};
  cmd.captureStdout = true;
  cmd.captureStderr = true;
  cmd.timeout = timeout;
  cmd.drainGrace = kShellDrainGrace;
  cmd.stop = stop;
  // Each stream alone may fill a reply; the joined text is limited below.
  cmd.outputCap = kShellOutputLimit;
  const base::ProcessResult r = runner.Run(cmd);

  ShellCommandReply reply;
  reply.command = std::string(command);
  reply.uuid = std::string(uuid);
  reply.exitCode = ShellExitCode(r);
  reply.output = JoinShellOutput(r.out, r.err);
  reply.droppedBytes = LimitShellOutput(reply.output, r.outDropped + r.errDropped);
  return reply;
}

json::Value MakeQualificationResultItem(const json::Value& payload) {
  json::Object item;
  item["command"] = kQualificationResultCommand;
  item["shell"] = kAgentShellMarker;
  item["output"] = json::Write(payload);
  item["exit_code"] = 0;
  return item;
}

namespace {

// How long a shell reply waits for room in the outgoing queue before it is
// dropped; the reader thread is held for that time.
constexpr auto kReplyQueueWait = std::chrono::seconds(5);

}  // namespace

void ShellCommands::Handle(const json::Object& data) {
  base::Logger& log = link_.Log();
  const base::OneShot& stop = link_.Stop();
  const ShellCommandRequest request = ParseShellCommandRequest(data);
  if (request.route == ShellCommandRoute::kIgnore) return;
  log.Print(ShellCommandStartLine(request));

  if (request.route == ShellCommandRoute::kQualification) {
    auto payload = qualification::Run(request.uuid);
    // The qualification reports its own failures inside the payload; an
    // error here means there is nothing to report at all.
    if (!payload) return;
    std::vector<json::Value> items{MakeQualificationResultItem(qualification::ToJSON(*payload))};
    (void)link_.QueueBatch(items);
    log.Print(QualificationIngestedLine(request.uuid));
    return;
  }

  // Shortened by the test time scale like the session's other bounds, never
  // below what a slow machine needs; unscaled in production.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::ScaledBound(kShellCommandTimeout));
  const ShellCommandReply reply = RunShellCommand(runner_, request.command, request.uuid, &stop, limit);

  auto msg = actioncable::NewShellCommandOutput(actioncable::kChannelName, serial_, reply.command, reply.uuid,
                                                reply.output, reply.exitCode);
  if (!msg) {
    log.Printf("❌ Failed to build shell_command_output: %s", msg.error().Message().c_str());
    return;
  }
  if (!link_.QueueFrame(actioncable::Serialize(*msg), kReplyQueueWait)) {
    // A stopped session drops the reply without a word; only a queue that
    // stayed full is worth a line.
    if (!stop.Fired()) log.Printf("❌ shell_command_output send timeout (uuid: %s)", reply.uuid.c_str());
    return;
  }
  log.Printf("📤 Sent shell_command_output (uuid: %s, exit: %d)", reply.uuid.c_str(), reply.exitCode);
}

}  // namespace strandel::client
