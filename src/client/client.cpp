#include "client/client.h"

#include "net/websocket.h"
#include "simulated_ap/wired_sources.h"
#include "switch_device/documents.h"

namespace strandel::client {

base::Error StopError() { return base::Error("context canceled", base::ErrorKind::kStopped); }

namespace {

base::Logger MakeLogger(const config::Config& config, const ClientOptions& options) {
  if (options.logSink) return base::Logger(options.logSink, "[" + config.AP.SerialNumber + "] ", false);
  return base::MakeClientLogger(config.AP.SerialNumber);
}

}  // namespace

Client::Client(std::shared_ptr<config::Config> config, ClientOptions options)
    : config_(std::move(config)),
      firmwareVersion_(config_->AP.FirmwareVersion),
      startTime_(std::chrono::steady_clock::now()),
      logger_(MakeLogger(*config_, options)),
      guard_(options.guard),
      stats_(options.stats),
      ioPool_(std::move(options.ioPool)),
      rejection_(options.certRejection) {
  // Waits for "the first of several things" sleep on the waker; the events
  // wake it when they fire, the queues when something is pushed.
  eventSubs_.push_back(done_.Subscribe(&waker_));
  eventSubs_.push_back(subscribedChan_.Subscribe(&waker_));
  eventSubs_.push_back(connErr_.Subscribe(&waker_));
  simulated_ap::GeneratorOptions gen;
  gen.wired = simulated_ap::AccessPointWiredSources(*config_, deviceEnv());
  telemetryGen_ = simulated_ap::NewGenerator(*config_, std::move(gen));
}

switch_device::SwitchEnv Client::deviceEnv() const {
  switch_device::SwitchEnv env = switch_device::SwitchEnv::FromEnvironment();
  env.stop = &done_;
  return env;
}

Client::~Client() {
  listenForRollbacks(false);
  // A run always joins its own tasks; only the immediate-ingest task may
  // still be finishing its one batch.
  done_.Fire();
  joinTasks();
  std::lock_guard lock(immediateMu_);
  if (immediate_.joinable()) immediate_.join();
}

void Client::joinTasks() {
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  if (monitor_.joinable()) monitor_.join();
  if (upkeep_.joinable()) upkeep_.join();
}

bool Client::subscribed() const {
  std::shared_lock lock(mu_);
  return subscribed_;
}

bool Client::connected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

std::string Client::connectedHost() const {
  std::shared_lock lock(mu_);
  return connectedHost_;
}

std::shared_ptr<net::WebSocketConnection> Client::currentConn() const {
  std::shared_lock lock(mu_);
  return conn_;
}

std::unique_ptr<Client> New(std::shared_ptr<config::Config> config, ClientOptions options) {
  return std::make_unique<Client>(std::move(config), std::move(options));
}

}  // namespace strandel::client
