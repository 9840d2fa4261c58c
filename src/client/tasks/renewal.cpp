#include "client/tasks/renewal.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/testing_time.h"
#include "certmgr/certmgr.h"
#include "client/status.h"

namespace strandel::client {

using Clock = Scheduler::Clock;

namespace {

// The store is looked at this often while the status file is written (its
// certificate block follows the store), else this often.
constexpr auto kStatusStoreRecheck = std::chrono::seconds(10);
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

struct Renewal::State {
  std::mutex mu;
  // Fired when the task goes: the renewal under way gives up.
  base::OneShot cancel;
  bool renewing = false;
  int failures = 0;
  // No renewal is attempted before this: a failed attempt's retry delay.
  Clock::time_point retryAt{};
  bool stillDueNoted = false;
};

Renewal::Renewal(SessionLink& link, DeviceContext& device, Scheduler& scheduler, Worker& worker)
    : link_(link),
      device_(device),
      scheduler_(scheduler),
      worker_(worker),
      state_(std::make_shared<State>()) {
  job_ = scheduler_.Add([this] { return Check(); }, Clock::now());
}

Renewal::~Renewal() {
  scheduler_.Remove(job_);
  state_->cancel.Fire();
}

Clock::time_point Renewal::Check() {
  const config::Config& config = *device_.config;
  const std::string certDir = config.Connection.CertDir();
  Clock::duration wait = device_.status != nullptr ? Clock::duration(kStatusStoreRecheck) : kStoreRecheck;
  auto next = [&wait] {
    return Clock::now() + std::max<Clock::duration>(wait, std::chrono::milliseconds(100));
  };
  {
    std::lock_guard lock(state_->mu);
    if (state_->renewing) return next();
  }
  // The store is looked at every check, but parsed again only when its
  // files changed: checking the key costs milliseconds on a small CPU, and
  // a fleet of simulated devices does it a hundred times a second.
  certmgr::Store store(certDir);
  if (std::string signature = store.Signature(); signature != lastSignature_) {
    check_ = store.Check();
    lastSignature_ = std::move(signature);
  }
  base::Logger& log = device_.logger;
  const int64_t now = certmgr::CertClockNow();
  if (check_.state != certmgr::StoreState::kComplete) return next();  // nothing to renew; the next run enrols
  if (!certmgr::ClockIsPlausible(now)) {
    if (!clockNoted_) {
      log.Printf("⏳ Clock not set yet (%s); certificate renewal waits for it",
                 certmgr::FormatUtc(now).c_str());
      clockNoted_ = true;
    }
    wait = std::min<Clock::duration>(wait, kClockRecheck);
    return next();
  }
  const int64_t due = certmgr::RenewalDueTime(check_.cert, config.AP.MACAddress);
  const std::string dueText = certmgr::FormatUtc(due);
  if (now < due) {
    if (dueText != lastDue_) {
      log.Printf("📜 Client certificate valid until %s; renewal due at %s",
                 certmgr::FormatUtc(check_.cert.notAfter).c_str(), dueText.c_str());
      lastDue_ = dueText;
    }
    wait = std::min<Clock::duration>(wait, std::chrono::seconds(due - now));
    return next();
  }
  {
    std::lock_guard lock(state_->mu);
    if (Clock::now() < state_->retryAt) {
      wait = std::min<Clock::duration>(wait, state_->retryAt - Clock::now());
      return next();
    }
    state_->renewing = true;
  }
  log.Printf("🔐 Renewing the client certificate (serial %s, valid until %s)", check_.cert.serial.c_str(),
             certmgr::FormatUtc(check_.cert.notAfter).c_str());
  // Through the host this session reached: the first candidate may be the
  // one that is down.
  worker_.Post([state = state_, &device = device_, certDir, host = certmgr::EstHost(config, link_.Host()),
                old = check_.cert, &scheduler = scheduler_, job = job_] {
    const config::Config& cfg = *device.config;
    base::Logger& log = device.logger;
    certmgr::ManagerOptions options;
    options.stop = &state->cancel;
    certmgr::Manager manager = certmgr::New(host, certDir, options);
    auto renewed = manager.Reenroll(cfg.AP.SerialNumber, cfg.AP.MACAddress, cfg.AP.Model,
                                    config::GenerateWAPIP(cfg.AP.MACAddress));
    std::lock_guard lock(state->mu);
    state->renewing = false;
    if (state->cancel.Fired()) return;
    std::optional<std::string> stillDue;
    if (renewed) {
      const certmgr::CertInfo& cert = renewed->cert;
      log.Printf("✅ Client certificate renewed: serial %s, valid until %s; used from the next connection",
                 cert.serial.c_str(), certmgr::FormatUtc(cert.notAfter).c_str());
      if (renewed->caChanged) {
        log.Printf(
            "📜 The controller's CA certificates changed: ca.pem now holds %d; used from the next "
            "connection",
            static_cast<int>(renewed->caCount));
      } else if (!renewed->caKept.empty()) {
        log.Printf("⚠️  Kept the CA certificates in ca.pem: %s", renewed->caKept.c_str());
      }
      if (device.status != nullptr) device.status->SetCertificate(cert);
      stillDue = certmgr::RenewedStillDue(old, cert, certmgr::CertClockNow(), cfg.AP.MACAddress);
      if (!stillDue) {
        state->failures = 0;
        scheduler.Wake(job);
        return;
      }
      if (!state->stillDueNoted) {
        log.Printf(
            "⏳ The renewed certificate is due for renewal at once: %s; renewals back off until the "
            "clock or the CA is put right",
            stillDue->c_str());
        state->stillDueNoted = true;
      }
    }
    ++state->failures;
    auto delay = RenewalRetryDelay(state->failures);
    const std::string why =
        renewed ? "the new certificate (serial " + renewed->cert.serial + ") is due for renewal already"
                : renewed.error().Message();
    if (stillDue) delay = std::max<std::chrono::seconds>(delay, kStillDueRetry);
    log.Printf("⚠️  Certificate renewal failed (attempt %d): %s; retrying in %s", state->failures,
               why.c_str(), base::FormatDuration(delay).c_str());
    if (device.status != nullptr) device.status->SetLastError("certificate renewal: " + why);
    state->retryAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(base::ScaledDelay(delay));
    scheduler.Wake(job);
  });
  return next();
}

}  // namespace strandel::client
