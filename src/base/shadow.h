#pragma once

// Editing the root password hash in /etc/shadow, shared by the two code
// paths that set it.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/device.h"
#include "base/error.h"

namespace strandel::base {

inline constexpr std::string_view kShadowPath = "/etc/shadow";
// The shadow file as it was before the credentials provider last changed
// the root hash.
inline constexpr std::string_view kShadowBackupPath = "/etc/shadow.vexlo.prev";

// Whether `hash` can stand as the password field of a shadow line (and of a
// "user:hash" line for chpasswd): not empty and free of ':' and control
// characters, which would split the field or start another entry.
bool UsableShadowHash(std::string_view hash);

struct RootHashEdit {
  std::string content;  // the whole file with the edits made
  size_t replaced = 0;  // number of root lines rewritten
};

// Replaces the second colon-separated field of every line that begins with
// "root:". With requireFieldAfterHash, only lines that have a ':' after that
// field are rewritten. Every other byte stays as it was, the final newline
// included; the hash is inserted literally.
RootHashEdit ReplaceRootHash(std::string_view content, std::string_view hash,
                             bool requireFieldAfterHash = false);

// Replaces the device's /etc/shadow atomically: a temporary file beside it
// with the old mode and owner (0600 when there was none), flushed, renamed
// over it. A crash leaves the old or the new file, never half of one.
Status WriteShadowFile(const DeviceRoot& root, std::string_view content);

}  // namespace strandel::base
