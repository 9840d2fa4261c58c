#include "client/shell_command.h"

namespace strandel::client {
namespace {

std::string textMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

bool isQualificationCommand(std::string_view command) {
  return command.find(kQualificationTrigger) != std::string_view::npos;
}

ShellCommandRequest parseShellCommandRequest(const json::Object& data) {
  ShellCommandRequest req;
  req.command = textMember(data, "command");
  req.uuid = textMember(data, "uuid");
  if (req.command.empty()) {
    req.route = ShellCommandRoute::kIgnore;
  } else if (isQualificationCommand(req.command)) {
    req.route = ShellCommandRoute::kQualification;
  } else {
    req.route = ShellCommandRoute::kShell;
  }
  return req;
}

std::string shellCommandStartLine(const ShellCommandRequest& request) {
  return "⚡ Executing WSS shell command (uuid: " + request.uuid + "): " + request.command;
}

std::string qualificationIngestedLine(std::string_view uuid) {
  return "✅ Executed and ingested switch qualification (uuid: " + std::string(uuid) + ")";
}

std::string joinShellOutput(std::string_view out, std::string_view err) {
  std::string joined;
  joined.reserve(out.size() + err.size() + 1);
  joined.append(out);
  if (!err.empty()) {
    if (!out.empty()) joined.push_back('\n');
    joined.append(err);
  }
  return joined;
}

int shellExitCode(const base::ProcessResult& result) {
  if (!result.started) return 1;
  if (result.exited) return result.exitStatus;
  return -1;
}

size_t limitShellOutput(std::string& output, size_t alreadyDropped, size_t limit) {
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

ShellCommandReply runShellCommand(const base::ProcessRunner& runner, std::string_view command,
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
  reply.exitCode = shellExitCode(r);
  reply.output = joinShellOutput(r.out, r.err);
  reply.droppedBytes = limitShellOutput(reply.output, r.outDropped + r.errDropped);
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

}  // namespace strandel::client
