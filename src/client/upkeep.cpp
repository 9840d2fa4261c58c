// Certificate renewal and the status file's live figures, on one task that
// lives as long as the session.

#include <algorithm>
#include <filesystem>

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
  std::string host = config_->Connection.Host;
  if (host.empty()) {
    const auto candidates = config_->CandidateHosts();
    if (!candidates.empty()) host = candidates.front();
  }
  int failures = 0;
  // Wall-clock time (seconds) before which no renewal is attempted: a
  // failed attempt's retry delay.
  base::Clock::time_point retryAt{};
  bool clockNoted = false;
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
        certmgr::Manager manager = certmgr::New(host, certDir, options);
        auto renewed = manager.Reenroll(config_->AP.SerialNumber, config_->AP.MACAddress, config_->AP.Model,
                                        certmgr::GenerateWAPIP(config_->AP.MACAddress));
        if (done_.Fired()) return;
        if (renewed) {
          failures = 0;
          logger_.Printf("✅ Client certificate renewed: serial %s, valid until %s; used from the next connection",
                         renewed->serial.c_str(), certmgr::FormatUtc(renewed->notAfter).c_str());
          StatusBoard::Get().SetCertificate(*renewed);
          continue;
        }
        ++failures;
        const auto delay = RenewalRetryDelay(failures);
        logger_.Printf("⚠️  Certificate renewal failed (attempt %d): %s; retrying in %s", failures,
                       renewed.error().Message().c_str(), base::FormatDuration(delay).c_str());
        StatusBoard::Get().SetLastError("certificate renewal: " + renewed.error().Message());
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
