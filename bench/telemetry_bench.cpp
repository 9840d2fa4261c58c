// Cost of the telemetry path on the device: building the access-point
// document and encoding item outputs (canonical JSON, zlib, base64).
//
// The encoding is judged against zlib itself: BM_EncodeVsCompress2_64K times
// compressAndEncodeOutput and compress2 at level 6 on the same bytes in the
// same iterations and reports the quotient as the "ratio" counter. Both are
// timed in CPU time of the benchmark thread, so that other work on a shared
// machine (time slices lost to other processes) does not enter the ratio.

#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "base/encoding.h"
#include "simulated_ap/population.h"
#include "simulated_ap/wired_sources.h"
#include "telemetry/ingest.h"

namespace {

using namespace strandel;
// CPU time of the calling thread.
struct BenchClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BenchClock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

config::Config MakeConfig(int maxClients) {
  config::Config cfg;
  cfg.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
  cfg.AP.SerialNumber = "SN-BENCH";
  cfg.AP.Model = "EAP-BENCH";
  cfg.Simulation.MaxClients = maxClients;
  cfg.Simulation.MemoryTotal = 503091200;
  cfg.Simulation.MemoryFree = 268021760;
  cfg.Simulation.LoadAverage = {0.1, 0.15, 0.12};
  cfg.Radios = {
      {"phy0", "2G", 6, 20, 20, "US"}, {"phy1", "5G", 36, 80, 23, "US"}, {"phy2", "6G", 5, 80, 23, "US"}};
  cfg.Interfaces = {{"wlan0", "Office", "ap", "phy0", "psk2", true},
                    {"wlan1", "Office5", "ap", "phy1", "psk2", true},
                    {"wlan2", "Office6", "ap", "phy2", "sae", true}};
  return cfg;
}

// What a simulated access point's client gives its generator: no board, so
// the simulated ports and the fixed wired clients.
simulated_ap::GeneratorOptions SimulatedDevice(const config::Config& cfg, telemetry::Random* random) {
  simulated_ap::GeneratorOptions opts;
  opts.random = random;
  opts.wired = simulated_ap::AccessPointWiredSources(
      cfg, switch_device::SwitchEnv{base::DeviceRoot("/nonexistent-device-root"), base::ProcessRunner()});
  return opts;
}

// A telemetry document output of about 64 KiB of compact JSON.
json::Value Document64K() {
  static const config::Config cfg = MakeConfig(172);  // 129 associations
  telemetry::Random random(1);
  simulated_ap::Generator gen(cfg, SimulatedDevice(cfg, &random));
  json::Value item = gen.GenerateTelemetry(3600);
  // The document is made as text; the encodings below start from the tree.
  auto tree = json::Parse(std::string_view(item.as_object().at("output").as_string()));
  return tree.ok() ? std::move(*tree) : json::Value();
}

size_t Compress2Level6(const std::string& bytes, std::string& out) {
  uLongf len = static_cast<uLongf>(out.size());
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                           reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()), 6);
  return rc == Z_OK ? static_cast<size_t>(len) : 0;
}

double Micros(BenchClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The document object through compressAndEncodeOutput (serialise, deflate,
// base64) against compress2 alone on its already serialised bytes. Both run
// in every iteration; the reported time is the encoding's.
void BM_EncodeVsCompress2_64K(benchmark::State& state) {
  const json::Value doc = Document64K();
  const std::string bytes = json::Write(doc);
  std::string zout(compressBound(static_cast<uLong>(bytes.size())), '\0');
  BenchClock::duration encodeTotal{}, zlibTotal{};
  size_t encodedBytes = 0, zlibBytes = 0;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
    auto enc = telemetry::compressAndEncodeOutput(doc);
    const auto t1 = BenchClock::now();
    zlibBytes = Compress2Level6(bytes, zout);
    const auto t2 = BenchClock::now();
    benchmark::DoNotOptimize(enc);
    benchmark::DoNotOptimize(zout.data());
    if (!enc) {
      state.SkipWithError("compressAndEncodeOutput failed");
      break;
    }
    encodedBytes = enc->size();
    encodeTotal += t1 - t0;
    zlibTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes.size());
  state.counters["zlib_bytes"] = static_cast<double>(zlibBytes);
  state.counters["base64_bytes"] = static_cast<double>(encodedBytes);
  state.counters["encode_us"] = Micros(encodeTotal) / n;
  state.counters["compress2_us"] = Micros(zlibTotal) / n;
  state.counters["ratio"] = Micros(zlibTotal) > 0 ? Micros(encodeTotal) / Micros(zlibTotal) : 0;
}
BENCHMARK(BM_EncodeVsCompress2_64K)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A text output (the raw Wi-Fi scan, the system log) goes to zlib as its own
// bytes; the same 64 KiB as a text shows the cost without serialisation.
void BM_EncodeText64K(benchmark::State& state) {
  const json::Value text(json::Write(Document64K()));
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::compressAndEncodeOutput(text));
  state.counters["text_bytes"] = static_cast<double>(text.as_string().size());
}
BENCHMARK(BM_EncodeText64K)->Unit(benchmark::kMicrosecond);

// The parts of the encoding on their own, to see where a change goes.
void BM_Part_Serialise64K(benchmark::State& state) {
  const json::Value doc = Document64K();
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(doc));
}
BENCHMARK(BM_Part_Serialise64K)->Unit(benchmark::kMicrosecond);

void BM_Part_Base64_64K(benchmark::State& state) {
  const std::string z = base::ZlibCompress(json::Write(Document64K()));
  state.counters["zlib_bytes"] = static_cast<double>(z.size());
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Encode(z));
}
BENCHMARK(BM_Part_Base64_64K)->Unit(benchmark::kMicrosecond);

// A batch frame quotes each item's base64 output twice (the item, then the
// frame's data text): the JSON writer's scan of long plain strings.
void BM_Part_QuoteBase64_64K(benchmark::State& state) {
  const json::Value text(base::Base64Encode(base::ZlibCompress(json::Write(Document64K()))));
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(text));
  state.counters["text_bytes"] = static_cast<double>(text.as_string().size());
}
BENCHMARK(BM_Part_QuoteBase64_64K)->Unit(benchmark::kMicrosecond);

// 64 associations on 3 interfaces (max_clients 86 -> 64 at start), built and
// turned into its wire item, as one telemetry tick does.
void BM_TelemetryDocument64Associations(benchmark::State& state) {
  static const config::Config cfg = MakeConfig(86);
  simulated_ap::Generator gen(cfg, SimulatedDevice(cfg, nullptr));
  size_t wireBytes = 0;
  for (auto _ : state) {
    json::Value item = gen.GenerateTelemetry(3600);
    auto wire = telemetry::ToWireItem(item);
    if (!wire) {
      state.SkipWithError("ToWireItem failed");
      break;
    }
    wireBytes = wire->as_object().at("output").as_string().size();
    benchmark::DoNotOptimize(wire);
  }
  state.counters["associations"] = static_cast<double>(gen.clientCount());
  state.counters["output_base64_bytes"] = static_cast<double>(wireBytes);
}
BENCHMARK(BM_TelemetryDocument64Associations)->Unit(benchmark::kMicrosecond);

}  // namespace
