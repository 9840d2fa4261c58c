#include "app/fleet.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/enrol.h"
#include "app/run_loop.h"
#include "app/signals.h"
#include "base/log.h"
#include "base/testing_time.h"
#include "certmgr/store.h"
#include "client/device_context.h"
#include "net/io_pool.h"
#include "telemetry/ingest.h"

namespace strandel::app {

using base::Error;

namespace {

constexpr uint64_t kMacSpace = uint64_t{1} << 48;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One simulated access point: what its runs share, and its own stop signal
// so that it can end apart from the others.
struct Device {
  std::shared_ptr<config::Config> config;
  discovery::Identity identity;
  std::string certDir;
  bool verbose = false;
  client::SessionStats stats;
  base::OneShot stop;
  std::thread thread;
};

// The device's whole life: enrolment, then runs until its stop signal or
// its last failed attempt; then it tells the fleet.
void RunDevice(Device& d, const std::shared_ptr<net::IoPool>& pool, base::Logger& quiet,
               std::atomic<int>& ended, base::Waker& fleetWaker) {
  base::Logger* log = d.verbose ? &base::Log() : &quiet;
  client::DeviceOptions options;
  options.stats = &d.stats;
  options.ioPool = pool;
  options.quiet = !d.verbose;
  d.stats.phase.store(client::SessionStats::kEnrolling);
  // The fleet's lock on the pattern's folder covers the device's own.
  RemoveStaleCertDirTempFiles(d.certDir, *log);
  // The fleet fires every device's stop when it stops; a CA answering 502
  // must not hold that up for the minute of its retries.
  EnrolAtStartup(*d.config, d.identity, d.certDir, log, &d.stop);
  if (!d.stop.Fired()) {
    // What belongs to this device alone (its refused certificate above
    // all) lives here, apart from every other device's.
    client::DeviceContext device(d.config, std::move(options));
    (void)RunSessions(device, d.stop, log);
  }
  d.stats.phase.store(client::SessionStats::kStopped);
  ended.fetch_add(1);
  fleetWaker.Notify();
}

// One summary line of the whole fleet; frames and bytes per second since
// the previous line.
class Summary {
 public:
  explicit Summary(const std::vector<std::unique_ptr<Device>>& devices) : devices_(devices) {}

  void Print(int total, base::Clock::time_point now) {
    std::array<int, client::SessionStats::kStopped + 1> phases{};
    uint32_t frames = 0;
    uint32_t bytes = 0;
    uint32_t reconnects = 0;
    uint32_t errors = 0;
    for (const auto& d : devices_) {
      const int phase = d->stats.phase.load(std::memory_order_relaxed);
      if (phase >= 0 && phase < static_cast<int>(phases.size())) ++phases[static_cast<size_t>(phase)];
      // Wrapping sums: only their differences are used.
      frames += d->stats.framesSent.load(std::memory_order_relaxed);
      bytes += d->stats.bytesSent.load(std::memory_order_relaxed);
      reconnects += d->stats.reconnects.load(std::memory_order_relaxed);
      errors += d->stats.errors.load(std::memory_order_relaxed);
    }
    // Devices not started yet are waiting too.
    phases[client::SessionStats::kWaiting] += total - static_cast<int>(devices_.size());
    const double secs = std::max(0.001, std::chrono::duration<double>(now - last_).count());
    const double frameRate = static_cast<double>(frames - lastFrames_) / secs;
    const double kibRate = static_cast<double>(bytes - lastBytes_) / 1024.0 / secs;
    last_ = now;
    lastFrames_ = frames;
    lastBytes_ = bytes;
    using S = client::SessionStats;
    base::Log().Printf(
        "Fleet: %d devices: %d connected, %d connecting, %d enrolling, %d backing off, %d stopped, %d "
        "waiting; "
        "sent %.1f frames/s, %.1f KiB/s; %u reconnects, %u errors",
        total, phases[S::kConnected], phases[S::kConnecting], phases[S::kEnrolling], phases[S::kBackingOff],
        phases[S::kStopped], phases[S::kWaiting], frameRate, kibRate, reconnects, errors);
  }

 private:
  const std::vector<std::unique_ptr<Device>>& devices_;
  base::Clock::time_point last_ = base::Clock::now();
  uint32_t lastFrames_ = 0;
  uint32_t lastBytes_ = 0;
};

}  // namespace

void ReexecWithoutThreadCaches(char** argv) {
#if defined(__GLIBC__)
  static constexpr std::string_view kTunable = "glibc.malloc.tcache_count=0";
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current != nullptr ? current : "";
  // Set already (by the first start, or by the operator on purpose).
  if (tunables.find("glibc.malloc.tcache_count=") != std::string::npos) return;
  tunables += tunables.empty() ? "" : ":";
  tunables += kTunable;
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: the fleet runs with the caches, only bigger.
  base::Log().Printf("Cannot restart without per-thread allocation caches: %s", std::strerror(errno));
#else
  (void)argv;
#endif
}

base::Result<FleetOptions> ParseFleetOptions(const Options& opts) {
  FleetOptions out;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(opts.fleet.c_str(), &end, 10);
  if (opts.fleet.empty() || *end != '\0' || errno != 0 || n < 1 || n > kMaxFleetSize) {
    return Error("invalid value \"" + opts.fleet + "\" for -fleet: a number of devices from 1 to " +
                 std::to_string(kMaxFleetSize));
  }
  out.count = static_cast<int>(n);
  end = nullptr;
  errno = 0;
  const long first = std::strtol(opts.fleetFirst.c_str(), &end, 10);
  if (opts.fleetFirst.empty() || *end != '\0' || errno != 0 || first < 1 || first > kMaxFleetDeviceNumber) {
    return Error("invalid value \"" + opts.fleetFirst +
                 "\" for -fleet-first: the number of the first device, from 1 to " +
                 std::to_string(kMaxFleetDeviceNumber));
  }
  out.first = static_cast<int>(first);
  if (out.Last() > kMaxFleetDeviceNumber) {
    return Error("invalid value \"" + opts.fleetFirst + "\" for -fleet-first: with -fleet " +
                 std::to_string(out.count) + " the last device would be number " +
                 std::to_string(out.Last()) + ", and device numbers end at " +
                 std::to_string(kMaxFleetDeviceNumber));
  }
  end = nullptr;
  errno = 0;
  const double rate = std::strtod(opts.fleetRate.c_str(), &end);
  if (opts.fleetRate.empty() || *end != '\0' || errno != 0 || !std::isfinite(rate) || rate <= 0 ||
      rate > kMaxFleetRate) {
    return Error("invalid value \"" + opts.fleetRate +
                 "\" for -fleet-rate: devices per second, above 0 and at most " +
                 std::to_string(static_cast<int>(kMaxFleetRate)));
  }
  out.rate = rate;
  out.verboseSerial = opts.fleetVerbose;
  return out;
}

std::string FleetSerial(const std::string& base, int index, int last) {
  const std::string width = std::to_string(last);
  std::string digits = std::to_string(index);
  if (digits.size() < width.size()) digits.insert(0, width.size() - digits.size(), '0');
  return base + "-" + digits;
}

base::Result<std::string> OffsetMac(const std::string& mac, uint64_t offset) {
  const Error bad("not a MAC address: \"" + mac + "\"");
  if (mac.size() != 17) return bad;
  const char sep = mac[2];
  if (sep != ':' && sep != '-') return bad;
  uint64_t value = 0;
  bool upper = false;
  for (size_t i = 0; i < mac.size(); i += 3) {
    const int hi = HexDigit(mac[i]);
    const int lo = HexDigit(mac[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < mac.size() && mac[i + 2] != sep)) return bad;
    upper = upper || std::isupper(static_cast<unsigned char>(mac[i])) != 0 ||
            std::isupper(static_cast<unsigned char>(mac[i + 1])) != 0;
    value = (value << 8) | static_cast<uint64_t>(hi * 16 + lo);
  }
  if (offset >= kMacSpace || value >= kMacSpace - offset) {
    return Error("MAC address " + mac + " + " + std::to_string(offset) + " leaves the 48-bit space");
  }
  value += offset;
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int shift = 40; shift >= 0; shift -= 8) {
    const auto octet = static_cast<unsigned>((value >> shift) & 0xff);
    if (!out.empty()) out += sep;
    out += hex[octet >> 4];
    out += hex[octet & 0xf];
  }
  return out;
}

base::Result<discovery::Identity> FleetIdentity(const discovery::Identity& base, int index, int last) {
  discovery::Identity id = base;
  id.SerialNumber = FleetSerial(base.SerialNumber, index, last);
  auto mac = OffsetMac(base.MACAddress, static_cast<uint64_t>(index));
  if (!mac) return Error::Wrap("fleet device " + std::to_string(index), mac.error());
  id.MACAddress = *mac;
  return id;
}

base::Result<std::vector<discovery::Identity>> FleetIdentities(const discovery::Identity& base,
                                                               const FleetOptions& fleet) {
  std::vector<discovery::Identity> ids;
  ids.reserve(static_cast<size_t>(fleet.count));
  for (int i = fleet.first; i <= fleet.Last(); ++i) {
    auto id = FleetIdentity(base, i, fleet.Last());
    if (!id) return id.error();
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::string FleetCertDir(const std::string& patternDir, const std::string& serial) {
  return (std::filesystem::path(patternDir) / serial).string();
}

int RunFleet(const FleetOptions& fleet, const Daemon& base) {
  // Derive every identity first: a fleet that cannot be built whole does
  // not start at all.
  auto derived = FleetIdentities(base.identity, fleet);
  if (!derived) {
    base::Log().Printf("Cannot build the fleet: %s", derived.error().Message().c_str());
    return 2;
  }
  const std::vector<discovery::Identity>& ids = *derived;
  const bool verboseFound =
      fleet.verboseSerial.empty() || std::any_of(ids.begin(), ids.end(), [&](const discovery::Identity& id) {
        return id.SerialNumber == fleet.verboseSerial;
      });
  if (!verboseFound) {
    base::Log().Printf("Cannot build the fleet: -fleet-verbose %s names no device (serials %s to %s)",
                       fleet.verboseSerial.c_str(), ids.front().SerialNumber.c_str(),
                       ids.back().SerialNumber.c_str());
    return 2;
  }

  // The devices compress a report every few milliseconds between them:
  // two streams kept spare save setting one up each time.
  telemetry::KeepIdleDeflaters(2);
  if (auto st = base::RaiseDescriptorLimit(); !st) {
    base::Log().Printf("Cannot raise the open-file limit: %s", st.error().Message().c_str());
  }
  // Each device thread spends its life waiting on a condition variable of
  // its own, as do the io threads' wake-ups: room for all of them.
  (void)base::SizeFutexTable(ids.size() + 64);
  base::OneShot stop;
  SignalTask signals(stop);
  base::Waker waker;
  auto stopSub = stop.Subscribe(&waker);
  base::Logger quiet = base::Logger::Discarding();
  std::atomic<int> ended{0};
  // The devices' connections share a few io threads (a strand each): a
  // thread per connection would be the fleet's largest cost in memory and
  // in wake-ups. Half the cores: the devices' own threads need the rest,
  // and io threads of one context wake each other for every burst of work.
  // The cores counted are those the process may run on.
  const auto pool = std::make_shared<net::IoPool>(std::clamp(base::UsableCpus() / 2, 1u, kFleetIoThreads));
  std::vector<std::unique_ptr<Device>> devices;
  devices.reserve(ids.size());
  Summary summary(devices);

  base::Log().Printf("Starting a fleet of %d simulated access points (%s to %s), %g per second", fleet.count,
                     ids.front().SerialNumber.c_str(), ids.back().SerialNumber.c_str(), fleet.rate);
  const auto t0 = base::Clock::now();
  const auto period =
      std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(kFleetSummaryPeriod));
  auto nextSummary = t0 + period;
  // Until the whole fleet is up once, it is checked every second, so the
  // ramp's length is known to the second.
  bool allUpSeen = false;
  auto allConnected = [&] {
    if (devices.size() < ids.size()) return false;
    for (const auto& d : devices) {
      if (d->stats.phase.load(std::memory_order_relaxed) != client::SessionStats::kConnected) return false;
    }
    return true;
  };
  auto startAt = [&](size_t i) {
    return t0 + std::chrono::duration_cast<base::Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(i) / fleet.rate));
  };
  for (;;) {
    const uint64_t seen = waker.Epoch();
    if (stop.Fired()) break;
    if (devices.size() == ids.size() && ended.load() == fleet.count) break;
    const auto now = base::Clock::now();
    while (devices.size() < ids.size() && now >= startAt(devices.size())) {
      auto d = std::make_unique<Device>();
      d->identity = ids[devices.size()];
      d->verbose = d->identity.SerialNumber == fleet.verboseSerial;
      // A copy of the pattern with a runtime state of its own: announced
      // hosts, rebalance targets and reported pstore keys are per device.
      d->config = std::make_shared<config::Config>(*base.config);
      d->config->runtime = std::make_shared<config::RuntimeState>();
      CopyIdentityToConfig(d->identity, *d->config);
      const std::string serial = d->identity.SerialNumber;
      d->certDir = PrepareCertDir(*d->config, FleetCertDir(base.certDir, serial),
                                  FleetCertDir(kFallbackCertDir, serial));
      Device& ref = *d;
      devices.push_back(std::move(d));
      ref.thread =
          std::thread([&ref, &pool, &quiet, &ended, &waker] { RunDevice(ref, pool, quiet, ended, waker); });
    }
    if (!allUpSeen && allConnected()) {
      allUpSeen = true;
      base::Log().Printf("Fleet: all %d devices connected after %.1f s", fleet.count,
                         std::chrono::duration<double>(now - t0).count());
    }
    if (now >= nextSummary) {
      summary.Print(fleet.count, now);
      nextSummary += period;
    }
    auto deadline = nextSummary;
    if (!allUpSeen) deadline = std::min(deadline, now + std::chrono::seconds(1));
    if (devices.size() < ids.size()) deadline = std::min(deadline, startAt(devices.size()));
    waker.WaitChange(seen, deadline);
  }

  const bool signalled = stop.Fired();
  if (signalled) base::Log().Print("Stopping the fleet: every device unsubscribes and closes");
  // Every device ends at once, each with its own orderly shutdown.
  for (auto& d : devices) d->stop.Fire();
  for (auto& d : devices) d->thread.join();
  summary.Print(fleet.count, base::Clock::now());
  if (signalled) return 0;
  base::Log().Print("Every device of the fleet has stopped, exiting");
  return 1;
}

}  // namespace strandel::app
