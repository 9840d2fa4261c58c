#include "simulated_ap/firmware.h"

#include <gtest/gtest.h>

#include "simulated_ap/item_fields.h"

namespace strandel::simulated_ap {
namespace {

using fields::Out;
using fields::S;

using std::chrono::seconds;
using std::chrono::system_clock;

class FirmwareTest : public ::testing::Test {
 protected:
  FirmwareTest() : random_(1) { cfg_.AP.Model = "EAP-X"; }
  std::unique_ptr<Generator> Make(const std::string& mac) {
    cfg_.AP.MACAddress = mac;
    GeneratorOptions opts;
    opts.random = &random_;
    opts.now = [] { return system_clock::time_point(seconds(1718028187)); };
    return NewGenerator(cfg_, std::move(opts));
  }
  config::Config cfg_;
  telemetry::Random random_;
};

TEST_F(FirmwareTest, DelayBySlot) {
  struct {
    const char* mac;  // chosen for its batch modulus
    int modulus;
    const char* delaySeconds;
    const char* delayMinutes;
  } cases[] = {{"02:00:00:00:00:44", 0, "62", "1"},
               {"02:00:00:00:00:0f", 59, "888", "14.8"},
               {"02:00:00:00:00:71", 1, "76", "1.3"}};
  for (const auto& c : cases) {
    auto gen = Make(c.mac);
    ASSERT_EQ(gen->Slot().batchModulus(), c.modulus);
    const json::Value item =
        GenerateFirmwareUpgradeScheduled(gen->NowSeconds(), gen->Slot().firmwareDelaySeconds(), "7.1.0");
    const auto& out = Out(item);
    EXPECT_EQ(json::Write(out.at("delay_seconds")), c.delaySeconds);
    EXPECT_EQ(json::Write(out.at("delay_minutes")), c.delayMinutes);
    EXPECT_TRUE(out.at("delay_minutes").is_double());
  }
  auto gen = Make("02:00:00:00:00:44");
  const json::Value item =
      GenerateFirmwareUpgradeScheduled(gen->NowSeconds(), gen->Slot().firmwareDelaySeconds(), "7.1.0");
  const auto& out = Out(item);
  EXPECT_EQ(out.at("target_timestamp").as_int64(), 1718028187 + 62);
  EXPECT_EQ(S(out.at("target_time_human")), "2024-06-10 14:04:09 UTC");
  EXPECT_EQ(S(out.at("message")), "Firmware upgrade to 7.1.0 scheduled in 62s");
  EXPECT_EQ(S(out.at("verification_status")), "success");
}

struct Sent {
  std::vector<std::vector<json::Value>> batches;
  std::vector<std::string> log;
};

void Emit(const Generator& gen, const std::string& version, Sent& sent) {
  base::OneShot stop;
  base::Logger logger([&](std::string_view line) { sent.log.emplace_back(line); }, "[SN] ", false);
  emitFirmwareSequence(
      gen, stop, version,
      [&](const base::OneShot&, std::vector<json::Value> items) { sent.batches.push_back(std::move(items)); },
      logger);
}

TEST_F(FirmwareTest, SuccessfulSequence) {
  auto gen = Make("02:00:00:00:00:44");
  Sent sent;
  Emit(*gen, "7.1.0", sent);
  ASSERT_EQ(sent.batches.size(), 1u);
  const auto& items = sent.batches[0];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(S(items[0].as_object().at("command")), "firmware_sha256_verification");
  EXPECT_EQ(S(items[1].as_object().at("command")), "firmware_upgrade_scheduled");
  EXPECT_EQ(S(items[2].as_object().at("command")), "firmware_upgrade_starting");
  for (const auto& i : items) {
    EXPECT_EQ(S(i.as_object().at("shell")), "python");
    EXPECT_EQ(i.as_object().at("exit_code").as_int64(), 0);
  }
  EXPECT_EQ(
      json::Write(items[0].as_object().at("output")),
      R"({"actual_sha256":"6e11f7d7a3690b09eb5f82303c556df2a18e3b28fd8f0b66d512fa0a0a1c902b","compatibility_test":"passed","compatibility_test_output":"sysupgrade -T: passed","download_successful":true,"error_message":null,"expected_sha256":"6e11f7d7a3690b09eb5f82303c556df2a18e3b28fd8f0b66d512fa0a0a1c902b","firmware_compatibility":"EAP-X","firmware_version":"7.1.0","sha256_match":true,"verification_status":"success"})");
  EXPECT_EQ(
      json::Write(items[2].as_object().at("output")),
      R"({"cached_firmware_available":true,"cached_firmware_path":"/tmp/firmware.bin","compatibility_test_pre_upgrade":"passed","firmware_filename":"firmware.bin","firmware_version":"7.1.0","message":"Starting firmware upgrade","status":"starting","upgrade_timestamp":"2024-06-10T14:03:07Z"})");
  ASSERT_EQ(sent.log.size(), 1u);
  EXPECT_EQ(sent.log[0], "[SN] 📤 Sent firmware upgrade sequence for 7.1.0 (fail=false)\n");
}

TEST_F(FirmwareTest, FailingSequence) {
  cfg_.Simulation.FirmwareUpgradeFails = true;
  auto gen = Make("02:00:00:00:00:44");
  Sent sent;
  Emit(*gen, "7.1.0", sent);
  ASSERT_EQ(sent.batches.size(), 1u);
  const auto& items = sent.batches[0];
  ASSERT_EQ(items.size(), 2u);
  const auto& verify = items[0].as_object();
  EXPECT_EQ(verify.at("exit_code").as_int64(), 1);
  EXPECT_EQ(S(Out(items[0]).at("error_message")), "sha256 mismatch");
  EXPECT_EQ(S(Out(items[0]).at("actual_sha256")),
            "c0b72e227c74de613bcc8b85bb0b165b4bcbfec4e1329d6b01b208f357757578");
  EXPECT_FALSE(Out(items[0]).at("sha256_match").as_bool());
  EXPECT_EQ(S(Out(items[0]).at("compatibility_test_output")), "sysupgrade -T: failed");
  EXPECT_EQ(S(items[1].as_object().at("command")), "firmware_upgrade_cancelled");
  EXPECT_EQ(items[1].as_object().at("exit_code").as_int64(), 1);
  EXPECT_EQ(
      json::Write(items[1].as_object().at("output")),
      R"({"error_message":"sha256 verification failed","firmware_version":"7.1.0","message":"Firmware upgrade to version 7.1.0 cancelled due to verification failure","verification_status":"failed"})");
  EXPECT_EQ(sent.log.at(0), "[SN] 📤 Sent firmware upgrade sequence for 7.1.0 (fail=true)\n");
}

}  // namespace
}  // namespace strandel::simulated_ap
