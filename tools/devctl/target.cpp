#include "devctl/target.h"

namespace strandel::devctl {

base::Result<Target> Target::Parse(std::string_view text) {
  if (text.empty()) return base::Error("empty target");
  const size_t star = text.find('*');
  if (star != std::string_view::npos && star + 1 != text.size()) {
    return base::Error("bad target " + std::string(text) + ": '*' only at the end");
  }
  return Target(std::string(text), star != std::string_view::npos);
}

bool Target::Matches(std::string_view device) const {
  if (!prefix_) return device == text_;
  const std::string_view prefix = std::string_view(text_).substr(0, text_.size() - 1);
  if (prefix.empty()) return true;
  return device.substr(0, prefix.size()) == prefix;
}

}  // namespace strandel::devctl
