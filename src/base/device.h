#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace strandel::base {

// Resolves device paths (/etc, /sys, /proc, /tmp) under one root: "/" on the
// device; a fixture tree in tests and simulation. The root comes from the
// STRANDEL_DEVICE_ROOT environment variable when set.
class DeviceRoot {
 public:
  explicit DeviceRoot(std::string root = "/");
  static DeviceRoot FromEnvironment();

  const std::string& Root() const { return root_; }
  // The real path for an absolute device path such as "/etc/board.json".
  std::string Path(std::string_view devicePath) const;

  Result<std::string> ReadFile(std::string_view devicePath) const;
  bool Exists(std::string_view devicePath) const;

 private:
  std::string root_;
};

// Reads a whole file by its real path.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` atomically: the data goes to a temporary file in the same
// folder, is flushed to disk, then renamed over `path`, so a crash or a full
// disk leaves either the old or the new content, never a truncated file.
// An existing file keeps its mode and owner; a new one gets `newMode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode);

}  // namespace strandel::base
