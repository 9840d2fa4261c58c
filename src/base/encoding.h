#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace strandel::base {

// Standard base64 with padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Accepts standard base64 with or without padding; white space (line
// breaks) is skipped.
Result<std::string> Base64Decode(std::string_view text);

// zlib stream (RFC 1950) at the default level.
std::string ZlibCompress(std::string_view data);
Result<std::string> ZlibDecompress(std::string_view data, size_t maxSize = 64u << 20);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);
std::string HexLower(const uint8_t* data, size_t n);

}  // namespace strandel::base
