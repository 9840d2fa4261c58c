// mpsk_update data from the controller: the summary must not depend on
// whether numbers arrive as integers or doubles, must count what it claims
// to count, and its log line must stay on one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "client/commands/mpsk.h"
#include "client/commands/router.h"

namespace json = strandel::json;
namespace cl = strandel::client;

using strandel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  if (!value.ok() || !value->is_object()) return 0;

  const cl::MpskSummary raw = cl::parseMpskUpdate(value->get_object());
  json::NumbersToDoubles(*value);
  const json::Object& obj = value->get_object();
  const cl::MpskSummary s = cl::parseMpskUpdate(obj);
  Check(s.SSID == raw.SSID && s.fullSync == raw.fullSync && s.entries == raw.entries &&
        s.distinctVlans == raw.distinctVlans);
  Check(s.entries >= 0 && s.distinctVlans >= 0 && s.distinctVlans <= s.entries);

  const std::string line = cl::MpskUpdateLine(s);
  Check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  (void)cl::ServerCommandLogLine("led_control", obj);
  return 0;
}
