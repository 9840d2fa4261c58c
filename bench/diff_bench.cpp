// The configuration diff on configurations of the expected size: two
// 3,000-line documents that differ in about 5% of their lines. Besides the
// time, reports the peak of extra heap memory one diff needs, counted by
// replacing the global allocation functions of this program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "telemetry/diff.h"

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};

// Size is kept in a header in front of each block so delete can count it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  const size_t live = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void countedFree(void* q) {
  if (q == nullptr) return;
  void* p = static_cast<char*>(q) - kHeader;
  gLive.fetch_sub(*static_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

using namespace strandel;

// About 3,000 lines when indented: 250 port sections of 12 lines each.
json::Object MakeConfig(std::mt19937& rng, int ports) {
  json::Object root;
  json::Array list;
  for (int i = 0; i < ports; ++i) {
    json::Object p;
    p["name"] = "lan" + std::to_string(i);
    p["enabled"] = true;
    p["pvid"] = 1.0;
    p["poe"] = json::Object{{"mode", "auto"}, {"priority", "low"}};
    p["stp"] = json::Object{{"edge", false}, {"bpdu_guard", true}};
    p["description"] = "port " + std::to_string(rng() % 1000);
    list.emplace_back(std::move(p));
  }
  root["ports"] = std::move(list);
  root["uuid"] = 1.0;
  return root;
}

// Changes about `fraction` of the lines: one leaf in a port changes one line.
json::Object Edit(json::Object cfg, std::mt19937& rng, double fraction, size_t lines) {
  auto& ports = cfg["ports"].as_array();
  const size_t edits = static_cast<size_t>(static_cast<double>(lines) * fraction);
  for (size_t k = 0; k < edits; ++k) {
    auto& p = ports[rng() % ports.size()].as_object();
    switch (rng() % 4) {
      case 0:
        p["pvid"] = static_cast<double>(2 + rng() % 4000);
        break;
      case 1:
        p["enabled"] = !p["enabled"].as_bool();
        break;
      case 2:
        p["poe"].as_object()["priority"] = (rng() % 2) ? "high" : "critical";
        break;
      default:
        p["description"] = "edited " + std::to_string(rng());
        break;
    }
  }
  return cfg;
}

void BM_ConfigurationDiff3000Lines(benchmark::State& state) {
  std::mt19937 rng(7);
  const json::Object before = MakeConfig(rng, 250);
  const size_t lines = telemetry::SplitLines(telemetry::marshalConfigForDiff(&before)).size();
  const json::Object after = Edit(before, rng, 0.05, lines);
  size_t peakExtra = 0, diffBytes = 0;
  for (auto _ : state) {
    const size_t base = gLive.load();
    gPeak.store(base);
    auto item = telemetry::GenerateConfigurationDiff(&before, &after);
    peakExtra = std::max(peakExtra, gPeak.load() - base);
    diffBytes = item ? item->as_object().at("output").as_string().size() : 0;
    benchmark::DoNotOptimize(item);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["diff_bytes"] = static_cast<double>(diffBytes);
  state.counters["peak_extra_KiB"] = static_cast<double>(peakExtra) / 1024.0;
}
BENCHMARK(BM_ConfigurationDiff3000Lines)->Unit(benchmark::kMillisecond);

// The same lines through diffOps alone (no marshalling, no output text).
void BM_DiffOps3000Lines(benchmark::State& state) {
  std::mt19937 rng(7);
  const json::Object before = MakeConfig(rng, 250);
  const std::string oldText = telemetry::marshalConfigForDiff(&before);
  const json::Object after = Edit(before, rng, 0.05, telemetry::SplitLines(oldText).size());
  const std::string newText = telemetry::marshalConfigForDiff(&after);
  const auto a = telemetry::SplitLines(oldText), b = telemetry::SplitLines(newText);
  size_t peakExtra = 0, changed = 0;
  for (auto _ : state) {
    const size_t base = gLive.load();
    gPeak.store(base);
    auto ops = telemetry::diffOps(a, b);
    peakExtra = std::max(peakExtra, gPeak.load() - base);
    changed = 0;
    for (const auto& op : ops) changed += op.kind != ' ';
    benchmark::DoNotOptimize(ops);
  }
  state.counters["old_lines"] = static_cast<double>(a.size());
  state.counters["new_lines"] = static_cast<double>(b.size());
  state.counters["changed_ops"] = static_cast<double>(changed);
  state.counters["peak_extra_KiB"] = static_cast<double>(peakExtra) / 1024.0;
}
BENCHMARK(BM_DiffOps3000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
