#pragma once

// ActionCable frames exchanged with the controller: the envelope, the
// channel identifier, server commands, the builders for every frame the
// agent sends and the parsers for the frames it receives. No I/O here.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace strandel::actioncable {

using base::Error;
using base::Result;

// The only channel this agent subscribes to.
inline constexpr std::string_view kChannelName = "InfraCommandChannel";

// Protocol "type" values the session tells apart.
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeConfirmSubscription = "confirm_subscription";
inline constexpr std::string_view kTypeRejectSubscription = "reject_subscription";

// The envelope of every frame in both directions. Serialize writes the
// members in this order and leaves out the empty ones.
struct Message {
  std::string Type;        // "type": set by the server; empty on application data
  std::string Identifier;  // "identifier": JSON text of a ChannelIdentifier
  std::string Data;        // "data": JSON text of the agent's payload
  std::string Msg;         // "message": the server's payload as raw JSON text
  std::string Command;     // "command": "subscribe", "unsubscribe" or "message"

  bool operator==(const Message&) const = default;
};

struct ChannelIdentifier {
  std::string Channel;
  std::string DeviceID;
};

// A command pushed by the controller inside "message".
struct ServerCommand {
  std::string Type;
  // Free-form; every number in it is a double (3 arrives as 3.0).
  json::Object Data;
  // Whether "data" held an object: a push without data is handled
  // differently from a push of an empty object.
  bool hasData = false;
};

// {"channel":...,"device_id":...}, both keys always written.
std::string Serialize(const ChannelIdentifier& id);

// The compact frame text. A non-empty Msg is re-encoded with the canonical
// writer (so the frame is always valid JSON with the usual escaping); a Msg
// that is not one JSON value is written as null. ParseMessage never produces
// such a Msg.
std::string Serialize(const Message& m);

// {"type":...,"data":{...}} with "data" keys in ascending byte order at every
// level; what the controller side pushes inside "message".
std::string Serialize(const ServerCommand& cmd);

// Builders for the frames the agent sends. The error results exist for the
// contract with callers ("marshal identifier: %w", "marshal message: %w");
// the canonical writer cannot fail, so they are always successful today.
[[nodiscard]] Result<Message> NewSubscribeMessage(std::string_view channel, std::string_view deviceID);
[[nodiscard]] Result<Message> NewUnsubscribeMessage(std::string_view channel, std::string_view deviceID);
// "data" = {"action":"batch_ingest","batch_data":[items...]}. Each item's
// top-level keys are written in ascending byte order whatever order the
// producer inserted them in; nested values are written as they stand (sort
// nested free-form maps with json::SortKeys). Items are written straight into
// the payload, never copied.
[[nodiscard]] Result<Message> NewBatchIngestMessage(std::string_view channel, std::string_view deviceID,
                                                    std::span<const json::Value> items);
// "data" = {"action":"shell_command_output","command":...,"exit_code":N,
// "output":...,"shell":"sh","uuid":...}.
[[nodiscard]] Result<Message> NewShellCommandOutput(std::string_view channel, std::string_view deviceID,
                                                    std::string_view command, std::string_view uuid,
                                                    std::string_view output, int exitCode);

// Parses one received frame. Keys match without regard to ASCII case, unknown
// keys are ignored, a value of the wrong type anywhere fails the frame with
// "unmarshal message: <cause>". "message" is kept as the exact text of its
// value (a JSON null as "null"). A document that is just null gives an empty
// Message, as {} does.
[[nodiscard]] Result<Message> ParseMessage(std::string_view bytes);

// Whether the frame is a ping, as ParseMessage would tell. The controller's
// own form ({"type":"ping","message":<digits>}) is recognised without a
// parse, since it arrives every few seconds on every connection; any other
// text is parsed.
bool IsPing(std::string_view bytes);

// Parses the server command held in m.Msg: "message field is empty" when
// there is none, "unmarshal server command: <cause>" when it is not an object
// with a text "type" and an object "data"; a JSON null gives an empty command.
[[nodiscard]] Result<ServerCommand> ParseServerCommand(const Message& m);

}  // namespace strandel::actioncable
