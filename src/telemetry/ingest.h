#pragma once

// Ingest items: what every report producer returns (the generated form) and
// what goes into a "batch_ingest" message (the wire form, whose output is
// compressed and base64-encoded).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace strandel::telemetry {

// A generated item: {"command", "exit_code", "output", "shell"} with the
// output still unencoded (text, object or list).
json::Value MakeItem(std::string_view command, std::string_view shell, int exitCode, json::Value output);

// Bytes compressed for an output: a text as its own bytes, anything else as
// compact canonical JSON, a missing output as "null".
std::string OutputBytes(const json::Value* output);

// zlib (default level) then standard base64 of OutputBytes(output). Errors read
// "compress: ..." or "close compressor: ...".
base::Result<std::string> compressAndEncodeOutput(const json::Value* output);
inline base::Result<std::string> compressAndEncodeOutput(const json::Value& output) {
  return compressAndEncodeOutput(&output);
}

// The wire item for a generated one: "command", "shell" and "exit_code" copied
// (null when missing) and "output" encoded; nothing else is carried over.
// Fails only when the output cannot be encoded.
base::Result<json::Value> ToWireItem(const json::Value& item);

// The "command" of an item when it is a non-empty text, else "".
std::string ItemCommand(const json::Value& item);

// A batch encoded from generated items, ready to be queued as one batch.
struct EncodedBatch {
  std::vector<json::Value> items;  // wire items, in input order
  std::vector<std::string> names;  // non-empty text commands, for log lines
};

// Encodes every item; an item that fails is left out after onError(item,
// error), so the rest of the batch still goes out.
using EncodeErrorFn = std::function<void(const json::Value& item, const base::Error& err)>;
EncodedBatch EncodeItems(const std::vector<json::Value>& items, const EncodeErrorFn& onError);

// names joined by ", " as in the batch log lines.
std::string JoinNames(const std::vector<std::string>& names);

// How many compression streams the process keeps between batches (0 by
// default: an idle agent keeps none). A fleet keeps a few: setting a stream
// up costs as much as compressing a document.
void KeepIdleDeflaters(size_t n);

}  // namespace strandel::telemetry
