#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "simulated_ap/population.h"
#include "simulated_ap/wired_sources.h"
#include "telemetry/ingest.h"
#include "testutil/testutil.h"

namespace strandel::simulated_ap {
namespace {

const std::string kRecorded =
    std::string(STRANDEL_SOURCE_DIR) + "/tests/fixtures/telemetry/documents-seed7.txt";

// The bytes the output of a telemetry item is compressed from.
std::string OutputText(const json::Value& item) {
  return telemetry::OutputBytes(item.as_object().if_contains("output"));
}

// Five documents of one access point with a fixed seed: three bands and an
// unknown one, an interface on a radio that does not exist, texts that need
// escaping, the simulated ports and the fixed wired clients, clients coming
// and going between the documents.
std::vector<std::string> Documents() {
  config::Config cfg;
  cfg.AP.MACAddress = "02:5a:00:00:00:07";
  cfg.AP.Model = "tessaly,eap-sim";
  cfg.Simulation.MaxClients = 30;
  cfg.Simulation.CPUUsageBase = 12.5;
  cfg.Simulation.TemperatureBase = 48.0;
  cfg.Simulation.MemoryTotal = 503091200;
  cfg.Simulation.MemoryFree = 268021760;
  cfg.Simulation.LoadAverage = {0.1, 0.15, 0.12};
  cfg.Radios = {{"phy0", "2G", 6, 20, 20, "US"},
                {"phy1", "5G", 36, 80, 23, "US"},
                {"phy2", "6G", 5, 160, 21, "US"},
                {"phy3", "60G", 2, 2160, 10, "US"}};
  cfg.Interfaces = {{"wlan0", "Caf\xc3\xa9 \"Lobby\" <&>", "ap", "phy0", "psk2", true},
                    {"wlan1", "Office\\5", "ap", "phy1", "sae-mixed", true},
                    {"wlan2", "Six", "ap", "phy2", "sae", true},
                    {"wlan3", "Lost", "ap", "phy9", "none", true}};
  testing::TempDir root, tools;
  telemetry::Random random(7);
  GeneratorOptions opts;
  opts.random = &random;
  opts.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  opts.wired = AccessPointWiredSources(
      cfg, switch_device::SwitchEnv{base::DeviceRoot(root.Path()), base::ProcessRunner(tools.Path())});
  Generator gen(cfg, std::move(opts));
  std::vector<std::string> docs;
  for (int k = 0; k < 5; ++k) {
    for (int c = 0; c < 7; ++c) gen.ChurnOnce();
    docs.push_back(OutputText(gen.GenerateTelemetry(60 * k + 5)));
  }
  return docs;
}

// The document's text is what the controller inflates: it must stay byte for
// byte what the agent has always sent for the same draws. The draws come
// from the standard library's distributions, which differ between
// libstdc++ (the native builds, where the documents were recorded) and
// libc++ (the static musl builds).
TEST(TelemetryTextTest, SameBytesAsTheRecordedDocuments) {
#if defined(_LIBCPP_VERSION)
  GTEST_SKIP() << "documents recorded with libstdc++'s random distributions";
#endif
  std::ifstream in(kRecorded);
  ASSERT_TRUE(in) << kRecorded;
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);) recorded.push_back(line);
  const std::vector<std::string> docs = Documents();
  ASSERT_EQ(docs.size(), recorded.size());
  for (size_t k = 0; k < docs.size(); ++k) EXPECT_EQ(docs[k], recorded[k]) << "document " << k;
}

// Every document is canonical JSON: reading it and writing it again gives
// the same text.
TEST(TelemetryTextTest, DocumentsAreCanonical) {
  for (const std::string& doc : Documents()) {
    auto parsed = json::Parse(doc);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(json::Write(*parsed), doc);
  }
}

}  // namespace
}  // namespace strandel::simulated_ap
