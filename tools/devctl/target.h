#pragma once

// Which sessions a control command addresses. A controller holding a fleet
// needs to reach one device, all of them, or a batch of them by serial:
//   "*"        every session, subscribed or not
//   "PREFIX*"  every session whose device id starts with PREFIX
//   "ID"       the session of exactly that device id
// A '*' anywhere but at the end is refused: device ids never hold one, so
// such a target could only match nothing, silently.

#include <string>
#include <string_view>

#include "base/error.h"

namespace strandel::devctl {

class Target {
 public:
  static base::Result<Target> Parse(std::string_view text);

  // device is empty for a session that has not subscribed yet; only "*"
  // reaches such a session.
  bool Matches(std::string_view device) const;
  const std::string& Text() const { return text_; }

 private:
  Target(std::string text, bool prefix) : text_(std::move(text)), prefix_(prefix) {}
  std::string text_;
  bool prefix_;  // text_ ends in '*', which is not part of the prefix
};

}  // namespace strandel::devctl
