// Certificate renewal and the status file's live figures, on one task that
// lives as long as the session.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/stack.h"
#include "base/testing_time.h"
#include "certmgr/certmgr.h"
#include "client/client.h"
#include "client/status.h"

namespace strandel::client {
namespace {

// How often the status file's queue depths and last-telemetry time are
// brought up to date (only written when they changed).
constexpr auto kStatusRefresh = std::chrono::seconds(10);
// With no status file (a fleet's devices), only the certificate store is
// looked at, this often; renewal times are waited for exactly either way.
constexpr auto kStoreRecheck = std::chrono::minutes(5);
// A clock that is not set yet is looked at again this often.
constexpr auto kClockRecheck = std::chrono::minutes(5);
// Renewal retries: 30 s, doubling, at most an hour apart.
constexpr auto kFirstRenewalRetry = std::chrono::seconds(30);
constexpr auto kMaxRenewalRetry = std::chrono::hours(1);
// A renewal that left the certificate due still (a clock ahead of the CA's)
// is not helped by trying again soon: each try costs a certificate from
// the CA and a rewrite of the store on flash.
constexpr auto kStillDueRetry = std::chrono::minutes(5);

std::chrono::seconds RenewalRetryDelay(int failures) {
  auto d = kFirstRenewalRetry;
  for (int i = 1; i < failures && d < kMaxRenewalRetry; ++i) d *= 2;
  return std::min<std::chrono::seconds>(d, kMaxRenewalRetry);
}

}  // namespace

void Client::reportCertificate() {
  certmgr::Store store(std::filesystem::path(config_->Connection.CertFile).parent_path().string());
  const certmgr::StoreCheck check = store.Check();
  StatusBoard::Get().SetCertificate(check.state == certmgr::StoreState::kComplete
                                        ? std::optional<certmgr::CertInfo>(check.cert)
                                        : std::nullopt);
}

void Client::upkeepLoop() {
  const std::string certDir = std::filesystem::path(config_->Connection.CertFile).parent_path().string();
  int failures = 0;
  // Wall-clock time (seconds) before which no renewal is attempted: a
  // failed attempt's retry delay.
  base::Clock::time_point retryAt{};
  bool clockNoted = false;
  bool stillDueNoted = false;
  std::string lastDue;
  // The store is looked at every refresh, but parsed again only when its
  // files changed: checking the key costs milliseconds on a small CPU, and
  // a fleet of simulated devices does it a hundred times a second.
  std::string lastSignature;
  certmgr::StoreCheck check;
  base::StackTrimmer trimmer;

  for (;;) {
    if (done_.Fired()) return;
    base::Clock::duration wait = kStoreRecheck;
    if (StatusBoard& board = StatusBoard::Get(); board.Writing()) {
      board.SetQueues(sendChan_.Size(), dataChan_.Size(), kQueueCapacity);
      int64_t lastData = 0;
      {
        std::lock_guard lock(lastDataMu_);
        lastData = lastDataSent_;
      }
      board.SetLastTelemetry(lastData);
      wait = kStatusRefresh;
    }
    certmgr::Store store(certDir);
    if (std::string signature = store.Signature(); signature != lastSignature) {
      check = store.Check();
      lastSignature = std::move(signature);
    }
    const int64_t now = certmgr::CertClockNow();
    if (check.state != certmgr::StoreState::kComplete) {
      // Nothing to renew; the next run enrols.
    } else if (!certmgr::ClockIsPlausible(now)) {
      if (!clockNoted) {
        logger_.Printf("⏳ Clock not set yet (%s); certificate renewal waits for it", certmgr::FormatUtc(now).c_str());
        clockNoted = true;
      }
      wait = std::min<base::Clock::duration>(wait, kClockRecheck);
    } else {
      const int64_t due = certmgr::RenewalDueTime(check.cert, config_->AP.MACAddress);
      const std::string dueText = certmgr::FormatUtc(due);
      if (now < due) {
        if (dueText != lastDue) {
          logger_.Printf("📜 Client certificate valid until %s; renewal due at %s",
                         certmgr::FormatUtc(check.cert.notAfter).c_str(), dueText.c_str());
          lastDue = dueText;
        }
        wait = std::min<base::Clock::duration>(wait, std::chrono::seconds(due - now));
      } else if (base::Clock::now() >= retryAt) {
        logger_.Printf("🔐 Renewing the client certificate (serial %s, valid until %s)", check.cert.serial.c_str(),
                       certmgr::FormatUtc(check.cert.notAfter).c_str());
        certmgr::ManagerOptions options;
        options.stop = &done_;
        // Through the host this session reached: the first candidate may be
        // the one that is down.
        certmgr::Manager manager = certmgr::New(certmgr::EstHost(*config_, connectedHost()), certDir, options);
        auto renewed = manager.Reenroll(config_->AP.SerialNumber, config_->AP.MACAddress, config_->AP.Model,
                                        certmgr::GenerateWAPIP(config_->AP.MACAddress));
        if (done_.Fired()) return;
        std::optional<std::string> stillDue;
        if (renewed) {
          const certmgr::CertInfo& cert = renewed->cert;
          logger_.Printf("✅ Client certificate renewed: serial %s, valid until %s; used from the next connection",
                         cert.serial.c_str(), certmgr::FormatUtc(cert.notAfter).c_str());
          if (renewed->caChanged) {
            logger_.Printf("📜 The controller's CA certificates changed: ca.pem now holds %d; used from the next "
                           "connection",
                           static_cast<int>(renewed->caCount));
          } else if (!renewed->caKept.empty()) {
            logger_.Printf("⚠️  Kept the CA certificates in ca.pem: %s", renewed->caKept.c_str());
          }
          StatusBoard::Get().SetCertificate(cert);
          stillDue = certmgr::RenewedStillDue(check.cert, cert, certmgr::CertClockNow(), config_->AP.MACAddress);
          if (!stillDue) {
            failures = 0;
            continue;
          }
          if (!stillDueNoted) {
            logger_.Printf("⏳ The renewed certificate is due for renewal at once: %s; renewals back off until the "
                           "clock or the CA is put right",
                           stillDue->c_str());
            stillDueNoted = true;
          }
        }
        ++failures;
        auto delay = RenewalRetryDelay(failures);
        const std::string why = renewed ? "the new certificate (serial " + renewed->cert.serial +
                                              ") is due for renewal already"
                                        : renewed.error().Message();
        if (stillDue) delay = std::max<std::chrono::seconds>(delay, kStillDueRetry);
        logger_.Printf("⚠️  Certificate renewal failed (attempt %d): %s; retrying in %s", failures, why.c_str(),
                       base::FormatDuration(delay).c_str());
        StatusBoard::Get().SetLastError("certificate renewal: " + why);
        retryAt = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(base::ScaledDelay(delay));
        wait = std::min<base::Clock::duration>(wait, retryAt - base::Clock::now());
      } else {
        wait = std::min<base::Clock::duration>(wait, retryAt - base::Clock::now());
      }
    }
    if (wait < std::chrono::milliseconds(100)) wait = std::chrono::milliseconds(100);
    trimmer.MaybeRelease();
    if (done_.WaitFor(wait)) return;
  }
}

}  // namespace strandel::client
