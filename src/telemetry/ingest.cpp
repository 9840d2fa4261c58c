#include "telemetry/ingest.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/encoding.h"

namespace strandel::telemetry {

namespace {

base::Error ZlibError(std::string_view context, int rc, const z_stream& zs) {
  std::string text = zs.msg != nullptr ? std::string(zs.msg) : "zlib error " + std::to_string(rc);
  return base::Error::Wrap(context, base::Error(std::move(text)));
}

struct DeflaterEnd {
  void operator()(z_stream* zs) const {
    deflateEnd(zs);
    delete zs;
  }
};
using Deflater = std::unique_ptr<z_stream, DeflaterEnd>;

// Streams kept between batches for any thread of the process to take up.
// None by default, so an idle agent keeps no compression state; a fleet
// keeps a few, since its devices compress a document every few
// milliseconds between them. A reset stream compresses exactly as a new one.
class IdleDeflaters {
 public:
  static IdleDeflaters& Process() {
    static IdleDeflaters pool;
    return pool;
  }
  void Keep(size_t n) {
    std::lock_guard lock(mu_);
    keep_ = n;
    while (idle_.size() > keep_) idle_.pop_back();
  }
  Deflater Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    Deflater zs = std::move(idle_.back());
    idle_.pop_back();
    return zs;
  }
  void Give(Deflater zs) {
    if (!zs) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < keep_) idle_.push_back(std::move(zs));
  }

 private:
  std::mutex mu_;
  size_t keep_ = 0;
  std::vector<Deflater> idle_;
};

// One zlib stream at the default level, set up on first use and reset
// between the items of one batch: deflate's ~260 KiB state, set up and freed
// per item, made the C library return its pages to the kernel and fault them
// in again every time, which cost as much as compressing. It goes with the
// batch (back to the idle streams, when some are kept), so an idle agent
// does not keep it. The stream API (rather than compress2) lets a failure to
// finish be told apart from a failure to start.
class BatchDeflater {
 public:
  BatchDeflater() = default;
  ~BatchDeflater() { IdleDeflaters::Process().Give(std::move(zs_)); }
  BatchDeflater(const BatchDeflater&) = delete;
  BatchDeflater& operator=(const BatchDeflater&) = delete;

  base::Result<std::string> Compress(std::string_view data) {
    if (!zs_) zs_ = IdleDeflaters::Process().Take();
    if (zs_ && deflateReset(zs_.get()) != Z_OK) zs_.reset();
    if (!zs_) {
      Deflater zs(new z_stream{});
      const int rc = deflateInit(zs.get(), Z_DEFAULT_COMPRESSION);
      if (rc != Z_OK) return ZlibError("compress", rc, *zs);
      zs_ = std::move(zs);
    }
    std::string out(deflateBound(zs_.get(), static_cast<uLong>(data.size())), '\0');
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_->avail_in = static_cast<uInt>(data.size());
    zs_->next_out = reinterpret_cast<Bytef*>(out.data());
    zs_->avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(zs_.get(), Z_FINISH);
    if (rc != Z_STREAM_END) {
      auto err = ZlibError("close compressor", rc, *zs_);
      zs_.reset();
      return err;
    }
    out.resize(zs_->total_out);
    return out;
  }

 private:
  Deflater zs_;
};

base::Result<std::string> EncodeOutput(const json::Value* output, BatchDeflater& deflater) {
  // A text is compressed in place; only other values need a serialised copy.
  std::string serialised;
  std::string_view bytes = "null";
  if (output != nullptr && output->is_string()) {
    const auto& s = output->get_string();
    bytes = std::string_view(s.data(), s.size());
  } else if (output != nullptr) {
    serialised = json::Write(*output);
    bytes = serialised;
  }
  auto compressed = deflater.Compress(bytes);
  if (!compressed) return compressed.error();
  return base::Base64Encode(*compressed);
}

base::Result<json::Value> WireItem(const json::Value& item, BatchDeflater& deflater) {
  const json::Object* obj = item.if_object();
  auto member = [&](std::string_view key) -> const json::Value* {
    if (obj == nullptr) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &it->value();
  };
  auto encoded = EncodeOutput(member("output"), deflater);
  if (!encoded) return encoded.error();
  json::Object wire;
  wire.reserve(4);
  auto copy = [&](std::string_view key) {
    const json::Value* v = member(key);
    wire.emplace(key, v != nullptr ? *v : json::Value(nullptr));
  };
  copy("command");
  copy("exit_code");
  wire.emplace("output", std::move(*encoded));
  copy("shell");
  return json::Value(std::move(wire));
}

}  // namespace

void KeepIdleDeflaters(size_t n) { IdleDeflaters::Process().Keep(n); }

json::Value MakeItem(std::string_view command, std::string_view shell, int exitCode, json::Value output) {
  json::Object item;
  item.reserve(4);
  item.emplace("command", command);
  item.emplace("exit_code", exitCode);
  item.emplace("output", std::move(output));
  item.emplace("shell", shell);
  return item;
}

std::string OutputBytes(const json::Value* output) {
  if (output == nullptr) return "null";
  if (output->is_string()) {
    const auto& s = output->get_string();
    return std::string(s.data(), s.size());
  }
  return json::Write(*output);
}

base::Result<std::string> compressAndEncodeOutput(const json::Value* output) {
  BatchDeflater deflater;
  return EncodeOutput(output, deflater);
}

base::Result<json::Value> ToWireItem(const json::Value& item) {
  BatchDeflater deflater;
  return WireItem(item, deflater);
}

std::string ItemCommand(const json::Value& item) {
  const json::Object* obj = item.if_object();
  if (obj == nullptr) return {};
  auto it = obj->find("command");
  if (it == obj->end() || !it->value().is_string()) return {};
  const auto& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

EncodedBatch EncodeItems(const std::vector<json::Value>& items, const EncodeErrorFn& onError) {
  EncodedBatch batch;
  batch.items.reserve(items.size());
  BatchDeflater deflater;
  for (const auto& item : items) {
    auto wire = WireItem(item, deflater);
    if (!wire) {
      if (onError) onError(item, wire.error());
      continue;
    }
    batch.items.push_back(std::move(*wire));
    std::string name = ItemCommand(item);
    if (!name.empty()) batch.names.push_back(std::move(name));
  }
  return batch;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace strandel::telemetry
