#include "simulated_ap/population.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "simulated_ap/builders.h"

namespace strandel::simulated_ap {

Generator::Generator(const config::Config& config, GeneratorOptions options)
    : config_(config),
      ownRandom_(options.random != nullptr
                     ? nullptr
                     : std::make_unique<telemetry::Random>(telemetry::Random::Process().Uint64())),
      random_(options.random != nullptr ? *options.random : *ownRandom_),
      now_(options.now ? std::move(options.now) : WallClock([] { return std::chrono::system_clock::now(); })),
      wired_(std::move(options.wired)),
      slot_(config.AP.MACAddress, random_, now_),
      clientCount_(config.Simulation.MaxClients * 3 / 4) {}

std::unique_ptr<Generator> NewGenerator(const config::Config& config, GeneratorOptions options) {
  return std::make_unique<Generator>(config, std::move(options));
}

int Generator::clientCount() const {
  std::shared_lock lock(mu_);
  return clientCount_;
}

size_t Generator::ActiveMACCount() const {
  std::shared_lock lock(mu_);
  return activeMACs_.size();
}

int64_t Generator::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

ChurnEvent Generator::ChurnOnce() {
  std::unique_lock lock(mu_);
  const std::string bssid = generateBSSID(config_.AP.MACAddress, 0);
  if (clientCount_ < config_.Simulation.MaxClients && random_.Float64() < 0.3) {
    ++clientCount_;
    std::string mac = generateRandomMAC(random_);
    activeMACs_.push_back(mac);
    return {+1, std::move(mac), bssid};
  }
  if (clientCount_ > 0 && random_.Float64() < 0.2) {
    --clientCount_;
    std::string mac = generateRandomMAC(random_);
    if (!activeMACs_.empty()) {
      mac = std::move(activeMACs_.back());
      activeMACs_.pop_back();
    }
    return {-1, std::move(mac), bssid};
  }
  return {};
}

std::string Generator::StableMAC(int index) {
  {
    std::shared_lock lock(mu_);
    auto it = stableMACs_.find(index);
    if (it != stableMACs_.end()) return it->second;
  }
  // Drawn outside the lock; when another document stored a MAC for this
  // index meanwhile, that one wins so an index never has two addresses.
  std::string candidate = generateRandomMAC(random_);
  std::unique_lock lock(mu_);
  return stableMACs_.try_emplace(index, std::move(candidate)).first->second;
}

json::Value Generator::GenerateTelemetry(int64_t uptime) {
  const int count = clientCount();
  const WiredSections wired = ReadWiredSources(wired_);
  return BuildTelemetryDocument(
      config_, random_, [this](int index) { return StableMAC(index); }, count, wired, uptime);
}

}  // namespace strandel::simulated_ap
