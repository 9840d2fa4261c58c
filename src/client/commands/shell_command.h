#pragma once

// Controller shell commands: which of them run a shell and which ask for
// the switch qualification, running the shell with its time limit and
// output limit, and the pieces of the reply.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "client/link.h"

namespace strandel::base {
class OneShot;
}

namespace strandel::client {

// A shell command still running after this is killed and answered with -1.
inline constexpr std::chrono::seconds kShellCommandTimeout{30};
// After the shell has ended (or was killed), processes it left behind may
// keep its output pipes open; the reply waits for them at most this long so
// the session's reader is never held longer than the limit plus this.
inline constexpr std::chrono::seconds kShellDrainGrace{3};
// Most output one reply carries; the rest is read and dropped and a note
// saying how much was dropped ends the output. Keeps a chatty command from
// exhausting the device's memory or the controller's frame limit.
inline constexpr size_t kShellOutputLimit = size_t{1} << 20;

// Any command text containing this asks for the switch qualification
// instead of a shell.
inline constexpr std::string_view kQualificationTrigger = "run-qualification";
inline constexpr std::string_view kQualificationResultCommand = "qualification_result";
// The "shell" label of ingest items whose output the agent produced itself
// instead of a device shell; "sh" would claim a shell ran.
inline constexpr std::string_view kAgentShellMarker = "strandel";

enum class ShellCommandRoute {
  kIgnore,         // no command text: no log, no reply
  kShell,          // run through "sh -c" and reply with shell_command_output
  kQualification,  // run the qualification and ingest its report
};

struct ShellCommandRequest {
  std::string command;  // "command" when it is text, else ""
  std::string uuid;     // "uuid" when it is text, else ""
  ShellCommandRoute route = ShellCommandRoute::kIgnore;
};

// Reads a run_shell_command data object (keys matched exactly, wrong types
// read as empty) and decides the route.
ShellCommandRequest ParseShellCommandRequest(const json::Object& data);

// Whether a command text asks for the qualification (plain substring test).
bool IsQualificationCommand(std::string_view command);

// "⚡ Executing WSS shell command (uuid: %s): %s", logged before either route.
std::string ShellCommandStartLine(const ShellCommandRequest& request);
// "✅ Executed and ingested switch qualification (uuid: %s)".
std::string QualificationIngestedLine(std::string_view uuid);

// What the "shell_command_output" reply is built from.
struct ShellCommandReply {
  std::string command;
  std::string uuid;
  std::string output;
  int exitCode = 0;
  size_t droppedBytes = 0;  // output beyond kShellOutputLimit, not carried
};

// Runs `command` with "sh -c", standard input from /dev/null, standard output
// and standard error read separately. Exit code: 0 on success, the status
// when the shell exits non-zero, -1 when it ended by a signal (the time
// limit and `stop` kill it with SIGKILL; processes it started are not
// killed), 1 when it could not be started. Blocks for at most
// timeout + kShellDrainGrace (and a little scheduling slack).
ShellCommandReply RunShellCommand(const base::ProcessRunner& runner, std::string_view command,
                                  std::string_view uuid, const base::OneShot* stop = nullptr,
                                  std::chrono::milliseconds timeout = kShellCommandTimeout);

// Standard output, then standard error after one "\n" when both are
// non-empty; nothing trimmed.
std::string JoinShellOutput(std::string_view out, std::string_view err);

// Exit code of a reply from a finished run, as RunShellCommand reports it.
int ShellExitCode(const base::ProcessResult& result);

// Cuts `output` to at most `limit` bytes (never inside a UTF-8 sequence) and,
// when anything was cut or `alreadyDropped` is non-zero, ends it with the
// line "[N bytes of output dropped]". Returns the total dropped.
size_t LimitShellOutput(std::string& output, size_t alreadyDropped, size_t limit = kShellOutputLimit);

// The one item of the batch that answers the qualification command:
// {"command":"qualification_result","shell":kAgentShellMarker,
//  "output":<payload as compact JSON text>,"exit_code":0}.
json::Value MakeQualificationResultItem(const json::Value& payload);

// The "run_shell_command" handler: the shell's output as a
// "shell_command_output" reply, or the qualification report as one ingest
// item.
class ShellCommands {
 public:
  ShellCommands(SessionLink& link, const base::ProcessRunner& runner, std::string serial)
      : link_(link), runner_(runner), serial_(std::move(serial)) {}

  void Handle(const json::Object& data);

 private:
  SessionLink& link_;
  const base::ProcessRunner& runner_;
  const std::string serial_;
};

}  // namespace strandel::client
