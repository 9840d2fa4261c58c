#pragma once

// The certificate store as one unit: key.pem, cert.pem and ca.pem change
// together or not at all.
//
// A new set is written into a staging folder inside the certificate folder
// (".staging"), verified there (the key matches the certificate, every
// file parses), and then committed: the staging folder is renamed to
// ".commit" in one step, which is the point of no return, and its files are
// moved over the old ones. Recover(), run before the store is read, finishes
// a commit that a crash interrupted (moving what is left in ".commit") and
// throws away an uncommitted staging folder. So the store the agent reads
// is always the old set or the new one, never a mix. The names, formats and
// modes of the three files stay what they always were.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace strandel::certmgr {

inline constexpr char kStagingDirName[] = ".staging";
inline constexpr char kCommitDirName[] = ".commit";

// What the agent shows and decides by about its client certificate.
struct CertInfo {
  std::string subject;  // one line, RFC 2253 order ("CN=...,OU=...")
  std::string issuer;
  std::string serial;     // upper-case hex, as openssl prints it
  int64_t notBefore = 0;  // seconds since the epoch, UTC
  int64_t notAfter = 0;
};

// The leaf (first certificate) of a PEM text.
[[nodiscard]] base::Result<CertInfo> InspectCertificatePem(std::string_view pem);

// The certificates of a PEM text that is to become ca.pem, as DER in
// order: every block must parse and be a CA certificate, and there must be
// at least one, or the reason is returned instead.
[[nodiscard]] base::Result<std::vector<std::string>> TrustAnchorsDer(std::string_view pem);

enum class StoreState { kEmpty, kPartial, kComplete };

struct StoreCheck {
  StoreState state = StoreState::kEmpty;
  // Why a store is partial, e.g. "key.pem does not match the certificate in
  // cert.pem"; empty otherwise.
  std::string reason;
  CertInfo cert;  // set when complete
};

struct StoreOptions {
  // Called with a short name before every change on disk ("write
  // .staging/key.pem", "rename .commit/cert.pem", ...). Tests end the
  // process here to show that a crash at any point leaves a sound store.
  std::function<void(std::string_view step)> beforeStep;
};

class Store {
 public:
  explicit Store(std::string dir, StoreOptions options = {});

  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const;
  std::string StagingPath(std::string_view name) const;

  // Finishes or rolls back a swap that a crash interrupted. `what` (when
  // given) receives a line saying which, for the log.
  [[nodiscard]] base::Status Recover(std::string* what = nullptr);

  // Reads and checks the three files: empty (none of them), partial
  // (missing, unreadable, not parsing, or a key that does not match the
  // certificate) or complete.
  StoreCheck Check() const;
  // Identity, size and change time of the three files, as one text: equal
  // texts mean Check would read the same files again (every change to the
  // store replaces files by rename), so a caller that looks often may keep
  // its last check instead of parsing the key again.
  std::string Signature() const;

  // A fresh staging folder (the certificate folder and its parents made
  // 0755 first, as the store always did).
  [[nodiscard]] base::Status BeginStaging();
  // Writes one file of the new set into the staging folder. The mode is that
  // of the file it will replace, or `newMode` when there is none.
  [[nodiscard]] base::Status Stage(std::string_view name, std::string_view data, unsigned newMode);
  // Verifies the staged set and swaps it in. On failure the old set stays.
  [[nodiscard]] base::Status Commit();
  // Drops the staging folder (after a failed enrolment).
  void Abandon();

 private:
  void Step(const std::string& name) const;
  [[nodiscard]] base::Status FinishCommit();

  std::string dir_;
  StoreOptions options_;
};

// Checks a set of PEM texts as the store would: every file parses, the key
// matches the first certificate of `certPem`. Empty on success, else the
// reason (never any key material).
std::string VerifySet(std::string_view keyPem, std::string_view certPem, std::string_view caPem);

// ---- the clock and the certificate's lifetime -------------------------------

// The earliest time the clock can plausibly show: the day this binary was
// built. A clock before it has not been set yet (devices boot with a clock
// in the past until NTP runs), and certificate times are not judged by it.
int64_t EarliestPlausibleTime();
bool ClockIsPlausible(int64_t now);

// The wall clock for certificate decisions (shifted in tests by
// STRANDEL_TEST_CLOCK_OFFSET, see base/testing_time.h).
int64_t CertClockNow();

enum class CertVerdict {
  kUsable,       // within its validity
  kClockNotSet,  // the clock is before EarliestPlausibleTime(): keep it
  kNotYetValid,  // the clock is before the certificate's start: keep it
  kExpired,      // enrol afresh
};
CertVerdict JudgeCertificate(const CertInfo& cert, int64_t now, int64_t earliestPlausible);

// When a certificate is due for renewal: two thirds into its validity, plus
// a per-device offset (from the MAC address) spread over at most the first
// half of the last third, so a fleet enrolled together does not renew
// together. Never before the two-thirds point.
int64_t RenewalDueTime(const CertInfo& cert, std::string_view mac);

// Why a renewal gained nothing: its new certificate is due for renewal
// already at `now` (the clock is ahead of the CA's by more than two thirds
// of the lifetime, or the CA renewed with the old validity), so renewing
// again at once would only repeat it. nullopt when the new certificate is
// not due yet.
std::optional<std::string> RenewedStillDue(const CertInfo& before, const CertInfo& after, int64_t now,
                                           std::string_view mac);

// "2026-12-15 13:40:02 UTC"
std::string FormatUtc(int64_t t);

// ---- rejection by the controller --------------------------------------------

// That the controller refused the TLS handshake for the certificate on
// every candidate host of a run, kept for the next run, which enrols
// afresh. Every run builds a new client, so the note lives with the device
// (one per device of a fleet, one for the single agent) and is passed to
// each of its runs: one device's refused certificate says nothing about
// another's.
class RejectionNote {
 public:
  void Note(const std::string& why);
  // The reason noted, cleared by the call; nullopt when none.
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> why_;
};

// Whether a TLS alert that the peer sent during the handshake says it does
// not accept our certificate (bad, unsupported, revoked, expired, unknown,
// unknown CA, access denied, certificate required).
bool IsCertificateRejectionAlert(int alert);

}  // namespace strandel::certmgr
