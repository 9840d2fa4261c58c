#include "certmgr/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/device.h"
#include "base/encoding.h"
#include "certmgr/certmgr.h"
#include "devctl/ca.h"
#include "testutil/testutil.h"

namespace strandel::certmgr {
namespace {

namespace fs = std::filesystem;

struct Set {
  std::string key, cert, ca;
};

std::string Pem(const std::string& der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t p = 0; p < b64.size(); p += 64) out += b64.substr(p, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// A key, the certificate the CA in `state` issues for it, and that CA.
Set MakeSet(const std::string& state, const std::string& serial, long lifetime = 0) {
  auto ca = devctl::CertAuthority::LoadOrCreate(state);
  EXPECT_TRUE(ca.ok());
  auto kc = generateKeyAndCSR(serial);
  EXPECT_TRUE(kc.ok());
  auto der = ca->SignRequest(kc->csrDer, lifetime);
  EXPECT_TRUE(der.ok());
  return {kc->keyPem, Pem(*der), ca->CertPem()};
}

class StoreTest : public ::testing::Test {
 protected:
  void Install(const Set& s) {
    fs::create_directories(dir_);
    tmp_.Write("certs/key.pem", s.key, 0600);
    tmp_.Write("certs/cert.pem", s.cert, 0644);
    tmp_.Write("certs/ca.pem", s.ca, 0644);
  }
  Set Read() const {
    auto r = [&](const char* n) {
      auto t = base::ReadWholeFile(dir_ + "/" + n);
      return t ? *t : std::string("<missing>");
    };
    return {r("key.pem"), r("cert.pem"), r("ca.pem")};
  }
  // Every name in the certificate folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("certs");
};

TEST_F(StoreTest, CheckTellsCompleteFromPartialAndSaysWhy) {
  const Set a = MakeSet(tmp_.Join("ca1"), "SN1");
  const Set b = MakeSet(tmp_.Join("ca1"), "SN1");
  struct Case {
    const char* name;
    std::optional<std::string> key, cert, ca;
    StoreState state;
    std::string reason;  // prefix
  };
  const std::string cut = a.cert.substr(0, a.cert.size() / 2);
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, StoreState::kEmpty, ""},
      {"complete", a.key, a.cert, a.ca, StoreState::kComplete, ""},
      {"complete, CA file empty", a.key, a.cert, "", StoreState::kComplete, ""},
      {"no certificate", a.key, std::nullopt, a.ca, StoreState::kPartial, "missing cert.pem"},
      {"key only", a.key, std::nullopt, std::nullopt, StoreState::kPartial, "missing cert.pem, ca.pem"},
      {"no key", std::nullopt, a.cert, a.ca, StoreState::kPartial, "missing key.pem"},
      {"key of another set", b.key, a.cert, a.ca, StoreState::kPartial,
       "key.pem does not match the certificate in cert.pem"},
      {"key garbage", "not a key", a.cert, a.ca, StoreState::kPartial, "key.pem does not parse"},
      {"certificate cut short", a.key, cut, a.ca, StoreState::kPartial, "cert.pem does not parse"},
      {"certificate empty", a.key, "", a.ca, StoreState::kPartial, "cert.pem holds no certificate"},
      {"certificate block damaged", a.key, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       a.ca, StoreState::kPartial, "cert.pem does not parse"},
      {"CA damaged", a.key, a.cert, a.ca.substr(0, 80), StoreState::kPartial, "ca.pem does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.key) tmp_.Write("certs/key.pem", *c.key, 0600);
    if (c.cert) tmp_.Write("certs/cert.pem", *c.cert);
    if (c.ca) tmp_.Write("certs/ca.pem", *c.ca);
    const StoreCheck check = Store(dir_).Check();
    EXPECT_EQ(static_cast<int>(check.state), static_cast<int>(c.state));
    EXPECT_EQ(check.reason.rfind(c.reason, 0), 0u) << check.reason;
    if (c.state == StoreState::kComplete) {
      EXPECT_NE(check.cert.subject.find("CN=SN1"), std::string::npos) << check.cert.subject;
      EXPECT_EQ(check.cert.issuer, "CN=devctl local CA,O=strandel devctl");
      EXPECT_GT(check.cert.notAfter, check.cert.notBefore);
      EXPECT_FALSE(check.cert.serial.empty());
    } else {
      EXPECT_TRUE(check.cert.subject.empty());
    }
    // The key's content never shows in a reason.
    EXPECT_EQ(check.reason.find("PRIVATE"), std::string::npos);
  }
}

// The writes of one enrolment, as Register makes them.
void Enrol(Store& store, const Set& s) {
  ASSERT_TRUE(store.BeginStaging().ok());
  ASSERT_TRUE(store.Stage("key.pem", s.key, 0600).ok());
  ASSERT_TRUE(store.Stage("ca.pem", s.ca, 0644).ok());
  ASSERT_TRUE(store.Stage("cert.pem", s.cert, 0644).ok());
  ASSERT_TRUE(store.Commit().ok());
}

// A crash (the process ends on the spot, nothing cleaned up) before each
// change on disk of an enrolment, then a restart: the store the agent reads
// is the old set or the new one, whole, and never a mix.
TEST_F(StoreTest, CrashBeforeAnyWriteOfAnEnrolmentLeavesTheOldSetOrTheNew) {
  const Set before = MakeSet(tmp_.Join("ca1"), "SN1");
  const Set after = MakeSet(tmp_.Join("ca2"), "SN1");  // a new CA too, so ca.pem changes as well

  // The steps of one enrolment, counted on a run without a crash.
  std::vector<std::string> steps;
  {
    Install(before);
    StoreOptions o;
    o.beforeStep = [&](std::string_view s) { steps.emplace_back(s); };
    Store store(dir_, o);
    Enrol(store, after);
    ASSERT_EQ(static_cast<int>(Store(dir_).Check().state), static_cast<int>(StoreState::kComplete));
  }
  ASSERT_GE(steps.size(), 8u);

  int sawOld = 0;
  int sawNew = 0;
  for (size_t crashAt = 0; crashAt <= steps.size(); ++crashAt) {
    SCOPED_TRACE("crash before step " + std::to_string(crashAt) +
                 (crashAt < steps.size() ? " (" + steps[crashAt] + ")" : " (none)"));
    fs::remove_all(dir_);
    Install(before);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      size_t n = 0;
      StoreOptions o;
      o.beforeStep = [&](std::string_view) {
        if (n++ == crashAt) ::_exit(7);
      };
      Store store(dir_, o);
      const bool ok = store.BeginStaging().ok() && store.Stage("key.pem", after.key, 0600).ok() &&
                      store.Stage("ca.pem", after.ca, 0644).ok() &&
                      store.Stage("cert.pem", after.cert, 0644).ok() && store.Commit().ok();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), crashAt < steps.size() ? 7 : 0);

    // The next start.
    Store store(dir_);
    std::string recovered;
    ASSERT_TRUE(store.Recover(&recovered).ok());
    const Set now = Read();
    const bool isOld = now.key == before.key && now.cert == before.cert && now.ca == before.ca;
    const bool isNew = now.key == after.key && now.cert == after.cert && now.ca == after.ca;
    EXPECT_TRUE(isOld || isNew) << "mixed store";
    sawOld += isOld ? 1 : 0;
    sawNew += isNew ? 1 : 0;
    EXPECT_EQ(static_cast<int>(store.Check().state), static_cast<int>(StoreState::kComplete))
        << store.Check().reason;
    // Nothing of the swap is left, and the modes are the store's.
    EXPECT_EQ(Names(), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/cert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // Both outcomes happen: the commit point lies inside the sequence.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

TEST_F(StoreTest, CommitRefusesASetThatDoesNotHoldTogether) {
  const Set a = MakeSet(tmp_.Join("ca1"), "SN1");
  const Set b = MakeSet(tmp_.Join("ca1"), "SN1");
  struct Case {
    const char* name;
    Set staged;
    std::string error;
  };
  const Case cases[] = {
      {"key of another certificate",
       {b.key, a.cert, a.ca},
       "verify new certificates: key.pem does not match the certificate in cert.pem"},
      {"certificate empty", {a.key, "", a.ca}, "verify new certificates: cert.pem holds no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    Install(a);
    Store store(dir_);
    ASSERT_TRUE(store.BeginStaging().ok());
    ASSERT_TRUE(store.Stage("key.pem", c.staged.key, 0600).ok());
    ASSERT_TRUE(store.Stage("ca.pem", c.staged.ca, 0644).ok());
    ASSERT_TRUE(store.Stage("cert.pem", c.staged.cert, 0644).ok());
    auto st = store.Commit();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    store.Abandon();
    EXPECT_EQ(Read().key, a.key);
    EXPECT_EQ(Read().cert, a.cert);
    EXPECT_EQ(Names(), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
  }
}

// Callers that look at the store often keep their last check while the
// signature stays: every way the set can change must change it.
TEST_F(StoreTest, SignatureChangesWithEveryChangeOfTheSet) {
  const Set a = MakeSet(tmp_.Join("ca1"), "SN1");
  const Set b = MakeSet(tmp_.Join("ca1"), "SN1");
  Store store(dir_);
  const std::string empty = store.Signature();
  Install(a);
  const std::string installed = store.Signature();
  EXPECT_NE(installed, empty);
  EXPECT_EQ(store.Signature(), installed) << "nothing changed";

  Enrol(store, b);
  const std::string enrolled = store.Signature();
  EXPECT_NE(enrolled, installed);
  EXPECT_EQ(store.Check().state, StoreState::kComplete);

  // The same bytes written again in place (an operator's copy): same size,
  // but a new change time.
  tmp_.Write("certs/cert.pem", b.cert, 0644);
  EXPECT_NE(store.Signature(), enrolled);
  const std::string rewritten = store.Signature();
  fs::remove(dir_ + "/ca.pem");
  EXPECT_NE(store.Signature(), rewritten);
}

TEST_F(StoreTest, ExistingFilesKeepTheirModes) {
  const Set a = MakeSet(tmp_.Join("ca1"), "SN1");
  const Set b = MakeSet(tmp_.Join("ca1"), "SN1");
  Install(a);
  ::chmod((dir_ + "/key.pem").c_str(), 0640);
  ::chmod((dir_ + "/ca.pem").c_str(), 0600);
  Store store(dir_);
  Enrol(store, b);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/ca.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read().key, b.key);
}

TEST(CertificateTimes, VerdictFollowsTheClockRule) {
  const int64_t built = 1'790'000'000;  // the earliest plausible time in this table
  CertInfo cert;
  cert.notBefore = built + 1000;
  cert.notAfter = built + 4000;
  struct Case {
    const char* name;
    int64_t now;
    CertVerdict verdict;
  };
  const Case cases[] = {
      {"clock years back, certificate looks not yet valid", built - 5 * 365 * 86400,
       CertVerdict::kClockNotSet},
      {"clock years back, the day before the build", built - 1, CertVerdict::kClockNotSet},
      {"plausible clock before the certificate's start", built + 999, CertVerdict::kNotYetValid},
      {"at the start", built + 1000, CertVerdict::kUsable},
      {"last second", built + 3999, CertVerdict::kUsable},
      {"at the end", built + 4000, CertVerdict::kExpired},
      {"long after", built + 400000, CertVerdict::kExpired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(JudgeCertificate(cert, c.now, built)), static_cast<int>(c.verdict)) << c.name;
  }
  // An expired certificate on a clock that is not set is kept too.
  cert.notAfter = built - 10;
  cert.notBefore = built - 1000;
  EXPECT_EQ(static_cast<int>(JudgeCertificate(cert, built - 20, built)),
            static_cast<int>(CertVerdict::kClockNotSet));
}

TEST(CertificateTimes, TheBuildDayIsThePlausibilityLine) {
  const int64_t earliest = EarliestPlausibleTime();
  // Built in this century, not in the future of the machine running it.
  EXPECT_GT(earliest, 1'700'000'000);
  EXPECT_LE(earliest, static_cast<int64_t>(::time(nullptr)));
  EXPECT_TRUE(ClockIsPlausible(static_cast<int64_t>(::time(nullptr))));
  EXPECT_FALSE(ClockIsPlausible(earliest - 1));
}

TEST(CertificateTimes, RenewalFallsInTheFirstHalfOfTheLastThird) {
  struct Case {
    int64_t life;
  };
  const Case lives[] = {{60}, {600}, {86400}, {365 * 86400}};
  const char* macs[] = {"aa:bb:cc:dd:ee:ff", "00:11:22:33:44:55", "de:ad:be:ef:00:01", "02:00:00:00:00:07"};
  for (const auto& c : lives) {
    CertInfo cert;
    cert.notBefore = 1'800'000'000;
    cert.notAfter = cert.notBefore + c.life;
    std::set<int64_t> seen;
    for (const char* mac : macs) {
      const int64_t due = RenewalDueTime(cert, mac);
      EXPECT_GE(due, cert.notBefore + c.life * 2 / 3) << c.life << " " << mac;
      EXPECT_LT(due, cert.notBefore + c.life * 2 / 3 + c.life / 6) << c.life << " " << mac;
      EXPECT_EQ(due, RenewalDueTime(cert, mac));  // the same device always picks the same time
      seen.insert(due);
    }
    // Devices are spread, not all on one second.
    EXPECT_GT(seen.size(), 1u) << c.life;
  }
  // Without a MAC the two-thirds point itself.
  CertInfo cert;
  cert.notBefore = 0;
  cert.notAfter = 300;
  EXPECT_EQ(RenewalDueTime(cert, ""), 200);
}

TEST(CertificateRejection, OnlyCertificateAlertsCount) {
  struct Case {
    int alert;
    bool rejection;
  };
  const Case cases[] = {{42, true},  {44, true},  {45, true},  {46, true},  {48, true},
                        {116, true}, {40, false}, {70, false}, {80, false}, {112, false}};
  for (const auto& c : cases) EXPECT_EQ(IsCertificateRejectionAlert(c.alert), c.rejection) << c.alert;
}

TEST(CertificateRejection, EachDeviceTakesOnlyItsOwnNote) {
  RejectionNote first;
  RejectionNote second;
  first.Note("a");
  first.Note("b");
  // Another device's note says nothing about this one's certificate.
  EXPECT_EQ(second.Take(), std::nullopt);
  EXPECT_EQ(first.Take(), std::optional<std::string>("b"));
  EXPECT_EQ(first.Take(), std::nullopt);
}

TEST(CertificateTimes, ARenewalThatLeavesTheCertificateDueGainedNothing) {
  const char* mac = "aa:bb:cc:dd:ee:ff";
  CertInfo before;
  before.notBefore = 1'800'000'000;
  before.notAfter = before.notBefore + 3600;
  // A fresh hour-long certificate, issued when the old one was due.
  CertInfo after;
  after.notBefore = RenewalDueTime(before, mac);
  after.notAfter = after.notBefore + 3600;
  const int64_t due = RenewalDueTime(after, mac);
  struct Case {
    const char* name;
    CertInfo renewed;
    int64_t now;
    const char* why;  // part of the explanation; null: not due
  };
  const Case cases[] = {
      {"clock agrees with the CA", after, after.notBefore, nullptr},
      {"clock a little ahead", after, after.notBefore + 600, nullptr},
      {"one second before due", after, due - 1, nullptr},
      {"clock ahead past the due time", after, due, "into the new certificate's 1h"},
      {"clock ahead past the end", after, after.notAfter + 10,
       ": the clock runs ahead of the controller's CA"},
      {"CA kept the old validity", before, RenewalDueTime(before, mac),
       "the same as the old certificate's: the controller's CA keeps the old validity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = RenewedStillDue(before, c.renewed, c.now, mac);
    if (c.why == nullptr) {
      EXPECT_EQ(why, std::nullopt);
      continue;
    }
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
  }
}

TEST(TrustAnchors, OnlyParsableCACertificatesCount) {
  testing::TempDir tmp;
  auto ca = devctl::CertAuthority::LoadOrCreate(tmp.Join("a"));
  auto other = devctl::CertAuthority::LoadOrCreate(tmp.Join("b"));
  ASSERT_TRUE(ca.ok() && other.ok());
  const Set leaf = MakeSet(tmp.Join("a"), "SN1");
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> der;  // expected
    const char* error;             // part of the error; null: no error
  };
  const Case cases[] = {
      {"one CA", ca->CertPem(), {ca->CertDer()}, nullptr},
      {"two in order", other->CertPem() + ca->CertPem(), {other->CertDer(), ca->CertDer()}, nullptr},
      {"empty", "", {}, "no certificate"},
      {"a leaf", ca->CertPem() + leaf.cert, {}, "is not a CA certificate"},
      {"cut short", ca->CertPem().substr(0, 200), {}, "cut short"},
      {"a key", leaf.key, {}, "not a certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = TrustAnchorsDer(c.pem);
    if (c.error == nullptr) {
      ASSERT_TRUE(der.ok()) << der.error().Message();
      EXPECT_EQ(*der, c.der);
      continue;
    }
    ASSERT_FALSE(der.ok());
    EXPECT_NE(der.error().Message().find(c.error), std::string::npos) << der.error().Message();
  }
}

}  // namespace
}  // namespace strandel::certmgr
