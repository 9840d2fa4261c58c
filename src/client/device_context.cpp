#include "client/device_context.h"

namespace strandel::client {

namespace {

base::Logger MakeLogger(const config::Config& config, const DeviceOptions& options) {
  if (options.quiet) return base::Logger::Discarding();
  const base::Logger::Sink& sink = options.logSink;
  if (sink) return base::Logger(sink, "[" + config.AP.SerialNumber + "] ", false);
  return base::MakeClientLogger(config.AP.SerialNumber);
}

}  // namespace

DeviceContext::DeviceContext(std::shared_ptr<config::Config> cfg, DeviceOptions options)
    : config(std::move(cfg)),
      logger(MakeLogger(*config, options)),
      guard(options.guard),
      ioPool(std::move(options.ioPool)),
      status(options.status),
      stats_(options.stats != nullptr ? options.stats : &ownStats_) {}

}  // namespace strandel::client
