#pragma once

// Reading the fields of generated telemetry items in the telemetry tests.

#include <string>

#include "base/json.h"

namespace strandel::simulated_ap::fields {

inline std::string S(const json::Value& v) { return std::string(v.as_string()); }
// The item's "output" member as it is: text or an object.
inline const json::Value& Output(const json::Value& item) { return item.as_object().at("output"); }
// The same, for items whose output is an object.
inline const json::Object& Out(const json::Value& item) { return Output(item).as_object(); }

}  // namespace strandel::simulated_ap::fields
