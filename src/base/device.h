#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The file WriteFileAtomic would have replaced, when `name` (a file name
// without its folder) is one of its temporary files: the target's name,
// ".tmp." and the six letters or digits mkstemp chose. Nullopt for any
// other name.
std::optional<std::string_view> AtomicWriteTarget(std::string_view name);

// Removes from `dir` the temporary files that WriteFileAtomic left behind
// when it was cut short (a kill, a power cut) for targets `ours` accepts;
// nothing else, not even a folder or link of that name. Only safe while no
// other process writes there: the caller holds the agent's lock. Returns
// the paths removed; a folder that does not exist holds none.
std::vector<std::string> RemoveStaleTempFiles(const std::string& dir,
                                              const std::function<bool(std::string_view target)>& ours);

// An exclusive lock (flock) on a folder, held while the object lives. The
// kernel drops it with the last descriptor, so a process that dies however
// it dies leaves no lock behind; the descriptor is not inherited by the
// tools the process runs, which could otherwise outlive it holding the lock.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool Held() const { return fd_ >= 0; }

  // Takes the lock on `dir` without waiting. The lock, or nullopt when
  // another holder has it (another process, or another FolderLock of this
  // one); an error when the folder cannot be opened or locked at all.
  [[nodiscard]] static Result<std::optional<FolderLock>> TryLock(const std::string& dir);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace strandel::base
