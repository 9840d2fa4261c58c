// Cost of the telemetry path on the device: building the access-point
// document and encoding item outputs (canonical JSON, zlib, base64).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "base/encoding.h"
#include "telemetry/generator.h"
#include "telemetry/ingest.h"

namespace {

using namespace strandel;

config::Config MakeConfig(int maxClients) {
  config::Config cfg;
  cfg.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
  cfg.AP.SerialNumber = "SN-BENCH";
  cfg.Simulation.MaxClients = maxClients;
  cfg.Simulation.MemoryTotal = 503091200;
  cfg.Simulation.MemoryFree = 268021760;
  cfg.Simulation.LoadAverage = {0.1, 0.15, 0.12};
  cfg.Radios = {{"phy0", "2G", 6, 20, 20, "US"}, {"phy1", "5G", 36, 80, 23, "US"}, {"phy2", "6G", 5, 80, 23, "US"}};
  cfg.Interfaces = {{"wlan0", "Office", "ap", "phy0", "psk2", true},
                    {"wlan1", "Office5", "ap", "phy1", "psk2", true},
                    {"wlan2", "Office6", "ap", "phy2", "sae", true}};
  return cfg;
}

// A telemetry document output of about 64 KiB of compact JSON.
json::Value Document64K() {
  static config::Config cfg = MakeConfig(172);  // 129 associations
  telemetry::Random random(1);
  telemetry::GeneratorOptions opts;
  opts.random = &random;
  telemetry::Generator gen(cfg, std::move(opts));
  json::Value item = gen.GenerateTelemetry(3600);
  return item.as_object().at("output");
}

void BM_CompressAndEncodeOutput64K(benchmark::State& state) {
  const json::Value doc = Document64K();
  const size_t bytes = json::Write(doc).size();
  for (auto _ : state) {
    auto enc = telemetry::compressAndEncodeOutput(doc);
    benchmark::DoNotOptimize(enc);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CompressAndEncodeOutput64K)->Unit(benchmark::kMicrosecond);

// The floor: zlib alone on the already serialised bytes.
void BM_Compress2Level6Only64K(benchmark::State& state) {
  const std::string bytes = json::Write(Document64K());
  std::string out(compressBound(static_cast<uLong>(bytes.size())), '\0');
  for (auto _ : state) {
    uLongf len = static_cast<uLongf>(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uLong>(bytes.size()), 6);
    benchmark::DoNotOptimize(len);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Compress2Level6Only64K)->Unit(benchmark::kMicrosecond);

// 64 associations on 3 interfaces (max_clients 86 -> 64 at start), built and
// turned into its wire item, as one telemetry tick does.
void BM_TelemetryDocument64Associations(benchmark::State& state) {
  static config::Config cfg = MakeConfig(86);
  telemetry::Generator gen(cfg);
  size_t wireBytes = 0;
  for (auto _ : state) {
    json::Value item = gen.GenerateTelemetry(3600);
    auto wire = telemetry::ToWireItem(item);
    wireBytes = json::Write(*wire).size();
    benchmark::DoNotOptimize(wire);
  }
  state.counters["associations"] = static_cast<double>(gen.clientCount());
  state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}
BENCHMARK(BM_TelemetryDocument64Associations)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_BreakdownWrite64K(benchmark::State& state) {
  const json::Value doc = Document64K();
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(doc));
}
BENCHMARK(BM_BreakdownWrite64K)->Unit(benchmark::kMicrosecond);
void BM_BreakdownBase64_64K(benchmark::State& state) {
  const std::string z = base::ZlibCompress(json::Write(Document64K()));
  state.counters["z_bytes"] = static_cast<double>(z.size());
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Encode(z));
}
BENCHMARK(BM_BreakdownBase64_64K)->Unit(benchmark::kMicrosecond);
}  // namespace

namespace {
void BM_BreakdownBaseZlib64K(benchmark::State& state) {
  const std::string bytes = json::Write(Document64K());
  for (auto _ : state) benchmark::DoNotOptimize(base::ZlibCompress(bytes));
}
BENCHMARK(BM_BreakdownBaseZlib64K)->Unit(benchmark::kMicrosecond);
void BM_BreakdownEncodeText64K(benchmark::State& state) {
  const json::Value text(json::Write(Document64K()));
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::compressAndEncodeOutput(text));
}
BENCHMARK(BM_BreakdownEncodeText64K)->Unit(benchmark::kMicrosecond);
}  // namespace
