#pragma once

// Helpers shared by the executor's source files.

#include <optional>

#include "base/error.h"
#include "base/process.h"

namespace strandel::executor {

// Why a tool run failed ("exit status 1", "signal: 9", or why it could not
// start), or nothing when it exited with status 0.
std::optional<base::Error> toolError(const base::ProcessResult& r);

}  // namespace strandel::executor
