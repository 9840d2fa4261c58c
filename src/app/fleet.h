#pragma once

// A fleet of simulated access points in one process, for load-testing a
// controller. Every device is the agent's own client code with its own
// identity, certificate store, session, reconnection and attempt count;
// what the devices share is only what the process has once anyway (the
// stop signal, the output encoder, the allocator).

#include <cstdint>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/error.h"
#include "discovery/discovery.h"

namespace strandel::app {

inline constexpr int kMaxFleetSize = 10000;
// Devices are numbered from 1 up to this across the processes that share
// one fleet (-fleet-first): a hundred of the largest fleets. The number is
// added to the pattern's MAC address, and staying below 2^20 keeps the
// first three octets of a pattern whose last three are small.
inline constexpr int kMaxFleetDeviceNumber = 1000000;
inline constexpr double kMaxFleetRate = 1000;
// The summary line's period.
inline constexpr auto kFleetSummaryPeriod = std::chrono::seconds(10);
// At most this many io threads run the whole fleet's connections.
inline constexpr unsigned kFleetIoThreads = 4;

struct FleetOptions {
  int count = 0;
  // The devices' numbers are first .. first + count - 1: processes given
  // disjoint ranges of one fleet simulate distinct devices.
  int first = 1;
  double rate = 20;  // devices started per second
  std::string verboseSerial;

  int Last() const { return first + count - 1; }
};

// The -fleet, -fleet-first, -fleet-rate and -fleet-verbose flags, checked.
// Errors name the flag and its value.
[[nodiscard]] base::Result<FleetOptions> ParseFleetOptions(const Options& opts);

// The serial of device number `index` of a fleet whose highest number is
// `last`: the base serial, "-", and the index padded with zeros to the
// width of `last`, so the serials of one process sort in index order.
std::string FleetSerial(const std::string& base, int index, int last);
// The MAC address `offset` above `mac` (six hex octets separated by ':' or
// '-'), in the same separator and letter case. Errors: not a MAC address, or
// the sum leaves the 48-bit space.
[[nodiscard]] base::Result<std::string> OffsetMac(const std::string& mac, uint64_t offset);
// Device number `index` of a fleet whose highest number is `last`: the base
// identity with the derived serial and the MAC `index` above the base's;
// everything else (model, firmware, type) as the base has it.
[[nodiscard]] base::Result<discovery::Identity> FleetIdentity(const discovery::Identity& base, int index,
                                                              int last);

// Every device of the fleet, numbers fleet.first to fleet.Last(), in order;
// the first device that cannot be derived is the error.
[[nodiscard]] base::Result<std::vector<discovery::Identity>> FleetIdentities(const discovery::Identity& base,
                                                                             const FleetOptions& fleet);
// A device's certificate folder: one named by its serial inside the
// pattern's, so devices with distinct serials never share one.
std::string FleetCertDir(const std::string& patternDir, const std::string& serial);

// glibc keeps a cache of freed blocks per thread; a fleet has six threads a
// device, and their caches held about 100 KiB per device that nothing else
// could use. Only a tunable read at start-up switches them off, so the
// fleet runs the program again (same pid, same arguments) with it set.
// Returns only when that is not needed or not possible.
void ReexecWithoutThreadCaches(char** argv);

// Runs the fleet until SIGINT/SIGTERM (every device unsubscribes and closes)
// or until every device has stopped. `base` is the prepared single agent:
// its configuration, identity and certificate directory are the pattern
// each device is derived from. Returns 0 after a signal, 1 when every
// device stopped on its own failures.
int RunFleet(const FleetOptions& fleet, const Daemon& base);

}  // namespace strandel::app
