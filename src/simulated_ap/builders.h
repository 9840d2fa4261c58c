#pragma once

// Stateless builders of the simulated access point's telemetry document, and
// the values other simulated documents derive from the configuration
// (addresses, channels, digests). Everything a builder uses comes in as an
// argument; random values are drawn from the source handed in, always in the
// same order, so that one seed gives one document.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "config/config.h"
#include "telemetry/random.h"

namespace strandel::simulated_ap {

// The port section of the telemetry document: the port records and the
// "link-state" object, as the switch collectors build them.
struct PortsSection {
  json::Array ports;
  json::Value linkState;  // an object, or null when the collector had none
};

// The same section as the document's JSON texts.
struct PortsText {
  std::string ports = "[]";
  std::string linkState = "{}";
};
PortsText WritePorts(PortsSection section);

// What the telemetry document reports of the wired side, as JSON texts: the
// ports and the wired clients (an array, also the "mac_table").
struct WiredSections {
  PortsText ports;
  std::string clients = "[]";
};

struct RadioEnvironment {
  int noise = 0;   // dBm
  int busy = 0;    // ms
  int active = 0;  // ms
  double temperature = 0;
};

// MHz for a band text ("2G", "5G", "6G") and channel; 0 when unknown.
int ChannelFrequency(std::string_view band, int channel);
// Channel of a scan frequency (2484 is 14); 0 when outside the known bands.
int FrequencyToChannel(int freq);
// "192.168.%d.%d" for client index i (i + 100 split into /256 + 1 and %256).
std::string generateClientIP(int64_t index);
// SHA-256 of the text as 64 lower-case hex digits.
std::string fakeSha256(std::string_view text);
// The BSSID of the offset-th interface: the device's MAC text with its last
// octet raised by offset (mod 256); a text shorter than a MAC as it is.
std::string generateBSSID(std::string_view mac, int offset);
// A locally administered unicast address.
std::string generateRandomMAC(telemetry::Random& random);

// One draw of a client's rate: reported twice, as equal "rx_rate" and
// "tx_rate" objects.
struct RateDraw {
  enum class Kind { kHT, kVHT, kHE, kOther };
  Kind kind = Kind::kOther;
  int64_t bitrate = 0;
  int64_t chwidth = 0;
  int64_t mcs = 0;
  int64_t nss = 0;
  bool sgi = false;
};
RateDraw DrawRate(telemetry::Random& random, std::string_view band);
void WriteRate(json::TextWriter& w, const RateDraw& rate);

RadioEnvironment radioEnvironment(telemetry::Random& random, std::string_view band, double temperatureBase);
// The "unit" object.
void WriteUnit(json::TextWriter& w, const config::SimulationConfig& sim, telemetry::Random& random,
               int64_t uptime);

// The station address of client index i; the same index must give the same
// address in every document.
using StationMAC = std::function<std::string(int index)>;
// The association records of `count` clients from index `offset` on, as one
// array.
void WriteMockAssociations(json::TextWriter& w, telemetry::Random& random, const StationMAC& station,
                           int count, int offset, const std::string& bssid, std::string_view band);

// The "/usr/share/ucentral/telemetry.uc" item: clientCount wireless clients
// spread over the configured interfaces, with the given wired sections. Its
// output is the document's JSON text (written directly; building it as a
// tree first cost a fleet a quarter of its CPU), which is compressed as the
// same bytes the tree would have been written as.
json::Value BuildTelemetryDocument(const config::Config& config, telemetry::Random& random,
                                   const StationMAC& station, int clientCount, const WiredSections& wired,
                                   int64_t uptime);

}  // namespace strandel::simulated_ap
