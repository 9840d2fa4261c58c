#include "simulated_ap/firmware.h"

#include <cmath>

#include "simulated_ap/builders.h"
#include "telemetry/ingest.h"
#include "telemetry/utc_time.h"

namespace strandel::simulated_ap {

using telemetry::MakeItem;

json::Value GenerateFirmwareSha256Verification(const config::Config& config, std::string_view version,
                                               bool success) {
  const std::string expected = fakeSha256(version);
  const std::string verdict = success ? "passed" : "failed";
  json::Object o;
  o.emplace("firmware_version", json::Text(version));
  o.emplace("firmware_compatibility", json::Text(config.AP.Model));
  o.emplace("verification_status", success ? "success" : "failed");
  if (success) {
    o.emplace("error_message", nullptr);
  } else {
    o.emplace("error_message", "sha256 mismatch");
  }
  o.emplace("download_successful", true);
  o.emplace("sha256_match", success);
  o.emplace("expected_sha256", json::Text(expected));
  o.emplace("actual_sha256", json::Text(success ? expected : fakeSha256(std::string(version) + "-corrupt")));
  o.emplace("compatibility_test", json::Text(verdict));
  o.emplace("compatibility_test_output", json::Text("sysupgrade -T: " + verdict));
  return MakeItem("firmware_sha256_verification", "python", success ? 0 : 1, json::Sorted(std::move(o)));
}

json::Value GenerateFirmwareUpgradeScheduled(int64_t now, int delaySeconds, std::string_view version) {
  const int64_t target = now + delaySeconds;
  json::Object o;
  o.emplace("firmware_version", json::Text(version));
  o.emplace("target_timestamp", target);
  o.emplace("target_time_human", json::Text(telemetry::FormatHumanUTC(target)));
  o.emplace("delay_seconds", delaySeconds);
  o.emplace("delay_minutes", std::round(static_cast<double>(delaySeconds) / 60 * 10) / 10);
  o.emplace("message", json::Text("Firmware upgrade to " + std::string(version) + " scheduled in " +
                                  std::to_string(delaySeconds) + "s"));
  o.emplace("verification_status", "success");
  return MakeItem("firmware_upgrade_scheduled", "python", 0, json::Sorted(std::move(o)));
}

json::Value GenerateFirmwareUpgradeStarting(int64_t now, std::string_view version) {
  json::Object o;
  o.emplace("status", "starting");
  o.emplace("message", "Starting firmware upgrade");
  o.emplace("firmware_version", json::Text(version));
  o.emplace("cached_firmware_available", true);
  o.emplace("cached_firmware_path", "/tmp/firmware.bin");
  o.emplace("firmware_filename", "firmware.bin");
  o.emplace("compatibility_test_pre_upgrade", "passed");
  o.emplace("upgrade_timestamp", json::Text(telemetry::FormatRFC3339UTC(now)));
  return MakeItem("firmware_upgrade_starting", "python", 0, json::Sorted(std::move(o)));
}

json::Value GenerateFirmwareUpgradeCancelled(std::string_view version) {
  json::Object o;
  o.emplace("firmware_version", json::Text(version));
  o.emplace("verification_status", "failed");
  o.emplace("error_message", "sha256 verification failed");
  o.emplace("message", json::Text("Firmware upgrade to version " + std::string(version) +
                                  " cancelled due to verification failure"));
  return MakeItem("firmware_upgrade_cancelled", "python", 1, json::Sorted(std::move(o)));
}

std::vector<json::Value> FirmwareSequenceItems(const Generator& gen, std::string_view version) {
  const bool fails = gen.Config().Simulation.FirmwareUpgradeFails;
  std::vector<json::Value> items;
  items.push_back(GenerateFirmwareSha256Verification(gen.Config(), version, !fails));
  if (fails) {
    items.push_back(GenerateFirmwareUpgradeCancelled(version));
  } else {
    items.push_back(
        GenerateFirmwareUpgradeScheduled(gen.NowSeconds(), gen.Slot().firmwareDelaySeconds(), version));
    items.push_back(GenerateFirmwareUpgradeStarting(gen.NowSeconds(), version));
  }
  return items;
}

void emitFirmwareSequence(const Generator& gen, const base::OneShot& stop, std::string_view version,
                          const SendGeneratedItemsFn& send, base::Logger& logger) {
  const bool fails = gen.Config().Simulation.FirmwareUpgradeFails;
  if (send) send(stop, FirmwareSequenceItems(gen, version));
  const std::string v(version);
  logger.Printf("📤 Sent firmware upgrade sequence for %s (fail=%s)", v.c_str(), fails ? "true" : "false");
}

}  // namespace strandel::simulated_ap
