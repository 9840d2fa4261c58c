#include "base/shadow.h"

namespace strandel::base {

bool UsableShadowHash(std::string_view hash) {
  if (hash.empty()) return false;
  for (const char c : hash) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

RootHashEdit ReplaceRootHash(std::string_view content, std::string_view hash, bool requireFieldAfterHash) {
  RootHashEdit edit;
  edit.content.reserve(content.size() + hash.size());
  size_t start = 0;
  for (;;) {
    const size_t nl = content.find('\n', start);
    const std::string_view line =
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool rewritten = false;
    if (line.substr(0, 5) == "root:") {
      const size_t fieldEnd = line.find(':', 5);
      if (fieldEnd != std::string_view::npos || !requireFieldAfterHash) {
        edit.content.append("root:");
        edit.content.append(hash);
        if (fieldEnd != std::string_view::npos) edit.content.append(line.substr(fieldEnd));
        ++edit.replaced;
        rewritten = true;
      }
    }
    if (!rewritten) edit.content.append(line);
    if (nl == std::string_view::npos) break;
    edit.content.push_back('\n');
    start = nl + 1;
  }
  return edit;
}

Status WriteShadowFile(const DeviceRoot& root, std::string_view content) {
  return WriteFileAtomic(root.Path(kShadowPath), content, 0600);
}

}  // namespace strandel::base
