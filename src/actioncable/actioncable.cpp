#include "actioncable/actioncable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace strandel::actioncable {
namespace {

std::string_view View(const boost::json::string& s) { return {s.data(), s.size()}; }
std::string_view View(boost::json::string_view s) { return {s.data(), s.size()}; }

using base::EqualFold;

// ---- writing ---------------------------------------------------------------

enum class KeyOrder {
  kAsInserted,  // records: declared order, already right
  kSortTop,     // a mapping whose nested values are the producer's business
  kSortAll,     // a free-form mapping all the way down
};

void AppendValue(std::string& out, const json::Value& v, KeyOrder order);

void AppendObject(std::string& out, const json::Object& o, KeyOrder order) {
  const KeyOrder inner = order == KeyOrder::kSortAll ? KeyOrder::kSortAll : KeyOrder::kAsInserted;
  auto keyLess = [](const json::Object::value_type& a, const json::Object::value_type& b) {
    return View(a.key()) < View(b.key());
  };
  auto member = [&](const json::Object::value_type& kv) {
    json::AppendQuoted(out, View(kv.key()));
    out.push_back(':');
    AppendValue(out, kv.value(), inner);
  };
  out.push_back('{');
  // Producers usually insert in order already; only then skip the index.
  if (order == KeyOrder::kAsInserted || std::is_sorted(o.begin(), o.end(), keyLess)) {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      member(kv);
    }
  } else {
    std::vector<const json::Object::value_type*> sorted;
    sorted.reserve(o.size());
    for (const auto& kv : o) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return keyLess(*a, *b); });
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i != 0) out.push_back(',');
      member(*sorted[i]);
    }
  }
  out.push_back('}');
}

void AppendValue(std::string& out, const json::Value& v, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      json::AppendInteger(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      json::AppendInteger(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      json::AppendNumber(out, v.get_double());
      return;
    case boost::json::kind::string:
      json::AppendQuoted(out, View(v.get_string()));
      return;
    case boost::json::kind::array: {
      const KeyOrder inner = order == KeyOrder::kSortAll ? KeyOrder::kSortAll : KeyOrder::kAsInserted;
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e, inner);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object:
      AppendObject(out, v.get_object(), order);
      return;
  }
}

// Escaping grows a JSON text held inside a string by its quotes and
// backslashes; this guess keeps large batch frames to one allocation.
size_t QuotedSizeGuess(std::string_view s) { return s.size() + s.size() / 4 + 2; }

void AppendMember(std::string& out, std::string_view key, std::string_view text, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
  json::AppendQuoted(out, text);
}

Message WithIdentifier(std::string_view channel, std::string_view deviceID, std::string_view command) {
  Message m;
  m.Identifier = Serialize(ChannelIdentifier{std::string(channel), std::string(deviceID)});
  m.Command = command;
  return m;
}

// ---- reading ---------------------------------------------------------------

// The scanners below run only over text that json::Parse accepted, so they
// can skip values without validating them. None of them recurses: nesting
// depth costs nothing here.

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// i is at the opening quote; returns the index after the closing one.
size_t SkipString(std::string_view t, size_t i) {
  ++i;
  while (i < t.size()) {
    if (t[i] == '\\') {
      i += 2;
    } else if (t[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return t.size();
}

// i is at the first byte of a value; returns the index after its last byte.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size()) {
    const char c = t[i];
    if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    ++i;
  }
  return i;
}

// The exact text of the value of the last top-level member whose key equals
// name without regard to case, as a decoder that keeps raw values sees it.
std::string RawMember(std::string_view text, std::string_view name) {
  std::string_view found;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return {};
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = SkipString(text, i);
    const std::string_view token = text.substr(i, keyEnd - i);
    std::string decoded;
    std::string_view key = token.substr(1, token.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      auto parsed = json::Parse(token);
      if (parsed.ok() && parsed->is_string()) {
        decoded = View(parsed->get_string());
        key = decoded;
      }
    }
    i = SkipSpace(text, keyEnd);
    if (i < text.size() && text[i] == ':') ++i;
    i = SkipSpace(text, i);
    const size_t valueEnd = SkipValue(text, i);
    if (EqualFold(key, name)) found = text.substr(i, valueEnd - i);
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return std::string(found);
}

Error NotAnObject(const json::Value& v, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(json::TypeName(v)) + " into value of type " +
               std::string(type));
}

// A number beyond the double range parses as infinity; such a value is not a
// number a command can carry, so it rejects the command instead of turning
// into null or +Inf further down.
bool HasNonFiniteNumber(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HasNonFiniteNumber(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (HasNonFiniteNumber(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::string Serialize(const ChannelIdentifier& id) {
  std::string out;
  out.reserve(32 + id.Channel.size() + id.DeviceID.size());
  bool first = true;
  out.push_back('{');
  AppendMember(out, "channel", id.Channel, first);
  AppendMember(out, "device_id", id.DeviceID, first);
  out.push_back('}');
  return out;
}

std::string Serialize(const Message& m) {
  std::string msg;
  if (!m.Msg.empty()) {
    auto parsed = json::Parse(m.Msg);
    msg = parsed.ok() ? json::Write(*parsed) : "null";
  }
  std::string out;
  out.reserve(64 + m.Type.size() + QuotedSizeGuess(m.Identifier) + QuotedSizeGuess(m.Data) + msg.size() +
              m.Command.size());
  bool first = true;
  out.push_back('{');
  if (!m.Type.empty()) AppendMember(out, "type", m.Type, first);
  if (!m.Identifier.empty()) AppendMember(out, "identifier", m.Identifier, first);
  if (!m.Data.empty()) AppendMember(out, "data", m.Data, first);
  if (!msg.empty()) {
    if (!first) out.push_back(',');
    first = false;
    out.append("\"message\":");
    out.append(msg);
  }
  if (!m.Command.empty()) AppendMember(out, "command", m.Command, first);
  out.push_back('}');
  return out;
}

std::string Serialize(const ServerCommand& cmd) {
  std::string out;
  bool first = true;
  out.push_back('{');
  AppendMember(out, "type", cmd.Type, first);
  out.append(",\"data\":");
  if (cmd.hasData || !cmd.Data.empty()) {
    AppendObject(out, cmd.Data, KeyOrder::kSortAll);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

Result<Message> NewSubscribeMessage(std::string_view channel, std::string_view deviceID) {
  return WithIdentifier(channel, deviceID, "subscribe");
}

Result<Message> NewUnsubscribeMessage(std::string_view channel, std::string_view deviceID) {
  return WithIdentifier(channel, deviceID, "unsubscribe");
}

Result<Message> NewBatchIngestMessage(std::string_view channel, std::string_view deviceID,
                                      std::span<const json::Value> items) {
  Message m = WithIdentifier(channel, deviceID, "message");
  std::string& data = m.Data;
  // Item outputs (long base64 texts) dominate a batch; sizing for them up
  // front saves the repeated regrowth of a large buffer.
  size_t guess = 64;
  for (const auto& item : items) {
    guess += 64;
    if (!item.is_object()) continue;
    for (const auto& kv : item.get_object()) {
      if (kv.value().is_string()) guess += kv.key().size() + kv.value().get_string().size() + 8;
    }
  }
  data.reserve(guess);
  data.append(R"({"action":"batch_ingest","batch_data":[)");
  bool first = true;
  for (const auto& item : items) {
    if (!first) data.push_back(',');
    first = false;
    AppendValue(data, item, KeyOrder::kSortTop);
  }
  data.append("]}");
  return m;
}

Result<Message> NewShellCommandOutput(std::string_view channel, std::string_view deviceID,
                                      std::string_view command, std::string_view uuid,
                                      std::string_view output, int exitCode) {
  Message m = WithIdentifier(channel, deviceID, "message");
  std::string& data = m.Data;
  data.reserve(96 + QuotedSizeGuess(command) + QuotedSizeGuess(output) + QuotedSizeGuess(uuid));
  data.append(R"({"action":"shell_command_output","command":)");
  json::AppendQuoted(data, command);
  data.append(R"(,"exit_code":)");
  json::AppendInteger(data, exitCode);
  data.append(R"(,"output":)");
  json::AppendQuoted(data, output);
  data.append(R"(,"shell":"sh","uuid":)");
  json::AppendQuoted(data, uuid);
  data.push_back('}');
  return m;
}

Result<Message> ParseMessage(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok()) return Error::Wrap("unmarshal message", parsed.error());
  Message m;
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) {
    return Error::Wrap("unmarshal message", NotAnObject(*parsed, "Message"));
  }
  struct Field {
    std::string_view key;
    std::string* out;
  };
  const Field fields[] = {
      {"type", &m.Type}, {"identifier", &m.Identifier}, {"data", &m.Data}, {"command", &m.Command}};
  bool hasMessage = false;
  // Every matching member is checked, not only the last: a wrong type under
  // any spelling of a known key rejects the frame.
  for (const auto& kv : parsed->get_object()) {
    const std::string_view key = View(kv.key());
    if (EqualFold(key, "message")) {
      hasMessage = true;
      continue;
    }
    for (const auto& f : fields) {
      if (!EqualFold(key, f.key)) continue;
      if (auto st = json::ReadString(&kv.value(), f.key, *f.out); !st) {
        return Error::Wrap("unmarshal message", st.error());
      }
    }
  }
  if (hasMessage) m.Msg = RawMember(bytes, "message");
  return m;
}

bool IsPing(std::string_view bytes) {
  static constexpr std::string_view kHead = R"({"type":"ping","message":)";
  if (bytes.size() > kHead.size() + 1 && bytes.substr(0, kHead.size()) == kHead && bytes.back() == '}') {
    const std::string_view digits = bytes.substr(kHead.size(), bytes.size() - kHead.size() - 1);
    // A JSON number has no leading zero; such text goes to the parser.
    if (digits.size() <= 20 && (digits[0] != '0' || digits.size() == 1) &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  auto msg = ParseMessage(bytes);
  return msg && msg->Type == kTypePing;
}

Result<ServerCommand> ParseServerCommand(const Message& m) {
  if (m.Msg.empty()) return Error("message field is empty");
  auto parsed = json::Parse(m.Msg);
  if (!parsed.ok()) return Error::Wrap("unmarshal server command", parsed.error());
  ServerCommand cmd;
  if (parsed->is_null()) return cmd;
  if (!parsed->is_object()) {
    return Error::Wrap("unmarshal server command", NotAnObject(*parsed, "ServerCommand"));
  }
  for (auto& kv : parsed->get_object()) {
    const std::string_view key = View(kv.key());
    if (EqualFold(key, "type")) {
      if (auto st = json::ReadString(&kv.value(), "type", cmd.Type); !st) {
        return Error::Wrap("unmarshal server command", st.error());
      }
    } else if (EqualFold(key, "data")) {
      json::Value& data = kv.value();
      if (data.is_null()) continue;  // leaves an earlier "data" as it was

      if (!data.is_object()) {
        return Error::Wrap("unmarshal server command", json::TypeError(data, "data", "object"));
      }
      if (HasNonFiniteNumber(data)) {
        return Error::Wrap("unmarshal server command",
                           Error("json: cannot unmarshal number out of float64 range into field "
                                 "data"));
      }
      json::NumbersToDoubles(data);
      cmd.Data = std::move(data.get_object());
      cmd.hasData = true;
    }
  }
  return cmd;
}

}  // namespace strandel::actioncable
