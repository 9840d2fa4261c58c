// Board descriptions (/etc/board.json) and firmware release files, as the
// identity discovery, the switch documents and the qualification read them.
// One input goes to every reader; each must cope with any text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "discovery/discovery.h"
#include "qualification/qualification.h"
#include "switch_device/documents.h"

using namespace strandel;

using strandel::fuzz::Check;

namespace {

bool Within(std::string_view text, const std::string& part) {
  return text.find(part) != std::string_view::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto board = discovery::ParseBoardJSON(text)) {
    (void)discovery::normalizeMAC(board->labelMAC);
    (void)discovery::ManufacturerForModel(board->modelName.empty() ? board->modelID : board->modelName);
  } else {
    Check(!board.error().Message().empty());
  }
  Check(!qualification::ParseBoardModelText(text).empty());

  if (auto value = json::Parse(text); value.ok() && value->is_object()) {
    (void)switch_device::BoardModelName(value->get_object());
    for (const auto& port : switch_device::BoardLANPorts(value->get_object())) (void)port.size();
  }

  // Release values are cut out of one line of the file.
  const std::string revision = discovery::ParseReleaseRevision(text);
  Check(revision.find('\n') == std::string::npos && Within(text, revision));
  if (auto release = switch_device::ParseOpenWrtRelease(text)) {
    Check(release->find('\n') == std::string::npos && Within(text, *release));
  }
  return 0;
}
