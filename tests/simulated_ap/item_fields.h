#pragma once

// Reading the fields of generated telemetry items in the simulated access
// point's tests.

#include <string>
#include <vector>

#include "base/json.h"

namespace strandel::simulated_ap::fields {

inline std::string S(const json::Value& v) { return std::string(v.as_string()); }
// The item's "output" member as it is: text or an object.
inline const json::Value& Output(const json::Value& item) { return item.as_object().at("output"); }
// The same, for items whose output is an object.
inline const json::Object& Out(const json::Value& item) { return Output(item).as_object(); }
// The item with its output text read as the JSON it holds (the telemetry
// document is written as text); other items as they are.
inline json::Value Document(json::Value item) {
  json::Value* out = item.as_object().if_contains("output");
  if (out != nullptr && out->is_string()) {
    auto parsed = json::Parse(std::string_view(out->get_string()));
    if (parsed.ok()) *out = std::move(*parsed);
  }
  return item;
}
// What `write(json::TextWriter&)` wrote, read back as JSON (null when it is
// not valid JSON, so the caller's checks fail).
template <class Write>
json::Value Written(Write write) {
  std::string text;
  json::TextWriter w(text);
  write(w);
  auto parsed = json::Parse(text);
  return parsed.ok() ? std::move(*parsed) : json::Value();
}
// The member names of an object, in their order.
inline std::vector<std::string> Keys(const json::Object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

}  // namespace strandel::simulated_ap::fields
