// push_state data objects: lenient parsing must never fail, crash or hang,
// whatever the shapes and magnitudes of the values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "state/state.h"

namespace json = strandel::json;
namespace st = strandel::state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  if (!value.ok()) return 0;

  // Top-level members are also tried as endpoint lists on their own.
  st::parseEndpoints(&*value);
  if (!value->is_object()) return 0;

  // Once as parsed, once the way server commands deliver numbers.
  const st::Fields raw = st::Parse(value->get_object());
  json::NumbersToDoubles(*value);
  st::DeviceState state;
  state.Update(value->get_object());
  const st::Fields f = state.Snapshot();
  if (f.WifiScanInterval < st::kMinWifiScanInterval || f.WifiScanInterval != raw.WifiScanInterval) {
    std::abort();
  }
  return 0;
}
