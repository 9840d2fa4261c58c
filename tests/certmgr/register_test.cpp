#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/device.h"
#include "base/log.h"
#include "certmgr/certmgr.h"
#include "certmgr/csr_inspect.h"
#include "config/config.h"
#include "devctl/ca.h"
#include "devctl/est.h"
#include "devctl/https_server.h"
#include "testutil/testutil.h"

namespace strandel::certmgr {
namespace {

// Retry waits of 2 s to 32 s shrink to milliseconds; read once per process,
// so it is set before any test runs.
const bool kScaled = [] {
  ::setenv("STRANDEL_TEST_TIME_SCALE", "0.001", 1);
  return true;
}();

namespace fs = std::filesystem;

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return fs::exists(path); }

// The local controller's EST service in-process, with its own CA. The
// certificates handed out by "cacerts" may come from a different CA than
// the one the listener's certificate chains to, to show that enrolment
// really verifies the server.
class EstServer {
 public:
  explicit EstServer(devctl::EstOptions est = {}, bool foreignCaCerts = false, bool askClientCert = false) {
    (void)kScaled;
    auto ca = devctl::CertAuthority::LoadOrCreate(dir_.Join("state"));
    if (!ca) throw std::runtime_error(ca.error().Message());
    ca_.emplace(std::move(*ca));
    if (foreignCaCerts) {
      auto other = devctl::CertAuthority::LoadOrCreate(dir_.Join("other"));
      other_.emplace(std::move(*other));
    }
    auto pair = ca_->IssueServerCert({"localhost", "127.0.0.1"});
    devctl::ServerOptions o;
    o.certPem = pair->certPem;
    o.keyPem = pair->keyPem;
    if (askClientCert) o.clientCaPem = ca_->CertPem();
    server_ = std::make_unique<devctl::HttpsServer>(o);
    est.recordDir = dir_.Join("state");
    est_ = std::make_unique<devctl::EstService>(other_ ? *other_ : *ca_, est);
    est_->Register(*server_);
    auto st = server_->Start();
    if (!st) throw std::runtime_error(st.error().Message());
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string CaPem() const { return ca_->CertPem(); }
  std::string Recorded(const std::string& name) const { return dir_.Read("state/" + name); }
  void Stop() { server_->Stop(); }

 private:
  testing::TempDir dir_;
  std::optional<devctl::CertAuthority> ca_;
  std::optional<devctl::CertAuthority> other_;
  std::unique_ptr<devctl::HttpsServer> server_;
  std::unique_ptr<devctl::EstService> est_;
};

// A controller put together from parts: the listener's certificate from
// `listenerCa`, the EST service issuing and renewing from `estCa` (whose
// client certificates the listener asks for), so a test can roll the
// controller's CA over.
class Controller {
 public:
  Controller(const devctl::CertAuthority& listenerCa, const devctl::CertAuthority& estCa,
             devctl::EstOptions est = {}) {
    auto pair = listenerCa.IssueServerCert({"localhost", "127.0.0.1"});
    if (!pair) throw std::runtime_error(pair.error().Message());
    devctl::ServerOptions o;
    o.certPem = pair->certPem;
    o.keyPem = pair->keyPem;
    o.clientCaPem = estCa.CertPem();
    server_ = std::make_unique<devctl::HttpsServer>(o);
    est_ = std::make_unique<devctl::EstService>(estCa, std::move(est));
    est_->Register(*server_);
    auto st = server_->Start();
    if (!st) throw std::runtime_error(st.error().Message());
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::unique_ptr<devctl::HttpsServer> server_;
  std::unique_ptr<devctl::EstService> est_;
};

devctl::CertAuthority MakeCA(const std::string& dir) {
  auto ca = devctl::CertAuthority::LoadOrCreate(dir);
  if (!ca) throw std::runtime_error(ca.error().Message());
  return std::move(*ca);
}

class RegisterTest : public ::testing::Test {
 protected:
  Manager Make(const std::string& host, const base::OneShot* stop = nullptr) {
    ManagerOptions o;
    o.stop = stop;
    o.out = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return New(host, certDir_, o);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  Manager MakeIn(const std::string& certDir, const std::string& host) {
    ManagerOptions o;
    o.out = [](std::string_view) {};
    return New(host, certDir, o);
  }
  // The configuration of a device whose store is in `certDir`, enrolling
  // with the EST service at `host`.
  config::Config ConfigFor(const std::string& serial, const std::string& certDir, const std::string& host) {
    config::Config cfg;
    cfg.AP.SerialNumber = serial;
    cfg.AP.MACAddress = serial;
    cfg.Connection.Host = host;
    cfg.Connection.CertFile = certDir + "/cert.pem";
    cfg.Connection.KeyFile = certDir + "/key.pem";
    cfg.Connection.CAFile = certDir + "/ca.pem";
    return cfg;
  }
  std::string File(const char* name) const { return certDir_ + "/" + name; }
  std::string Read(const char* name) const { return *base::ReadWholeFile(File(name)); }

  testing::TempDir dir_;
  const std::string certDir_ = dir_.Join("etc/strandel/certs");
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RegisterTest, EnrolsIntoAnEmptyStore) {
  EstServer server;
  Manager m = Make(server.Host());
  EXPECT_FALSE(m.CertificatesExist());
  auto st = m.Register("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", "EAP101", "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(m.CertificatesExist());
  EXPECT_TRUE(Lines().empty());

  EXPECT_EQ(Mode(certDir_), 0755u);
  EXPECT_EQ(Mode(File("key.pem")), 0600u);
  EXPECT_EQ(Mode(File("ca.pem")), 0644u);
  EXPECT_EQ(Mode(File("cert.pem")), 0644u);

  // ca.pem holds the controller's CA; cert.pem the issued certificate for
  // the key in key.pem.
  EXPECT_EQ(testing::PublicKeyOfCertPem(Read("ca.pem")), testing::PublicKeyOfCertPem(server.CaPem()));
  const std::string key = Read("key.pem");
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(testing::PublicKeyOfCertPem(Read("cert.pem")), testing::PublicKeyOfPrivatePem(key));

  // What the controller received.
  const std::string head = server.Recorded("last-enroll.txt");
  EXPECT_EQ(head.rfind("POST /.well-known/est/simpleenroll?device_type=openwifi_wss_switch\n", 0), 0u)
      << head;
  EXPECT_NE(head.find("\nContent-Type: application/pkcs10\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Serial: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-MAC: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Model: EAP101\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-WAP-IP"), std::string::npos) << head;
  const auto csr = testing::InspectCsr(server.Recorded("last-csr.der"));  // DER, not base64
  ASSERT_TRUE(csr.parsed);
  EXPECT_EQ(csr.publicKeyDer, testing::PublicKeyOfPrivatePem(key));
}

TEST_F(RegisterTest, HeadersOnlyForNonEmptyValues) {
  EstServer server;
  ASSERT_TRUE(Make(server.Host()).Register("SN1", "", "", "10.0.21.7").ok());
  const std::string head = server.Recorded("last-enroll.txt");
  EXPECT_NE(head.find("\nX-WAP-Serial: SN1\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-IP: 10.0.21.7\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-WAP-MAC"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-WAP-Model"), std::string::npos) << head;
}

TEST_F(RegisterTest, CertificatesExistNeedsAllThreeFiles) {
  const char* names[] = {"cert.pem", "key.pem", "ca.pem"};
  for (int mask = 0; mask < 8; ++mask) {
    fs::remove_all(certDir_);
    fs::create_directories(certDir_);
    for (int i = 0; i < 3; ++i) {
      if ((mask & (1 << i)) != 0) dir_.Write(std::string("etc/strandel/certs/") + names[i], "");
    }
    EXPECT_EQ(Make("unused.invalid").CertificatesExist(), mask == 7) << mask;
  }
}

TEST_F(RegisterTest, PartialStoreEnrolsAgainWithAFreshKey) {
  EstServer server;
  ASSERT_TRUE(Make(server.Host()).Register("SN1", "m", "x", "").ok());
  const std::string oldKey = Read("key.pem");
  const std::string oldCert = Read("cert.pem");
  fs::remove(File("cert.pem"));
  ::chmod(File("key.pem").c_str(), 0640);
  dir_.Write("etc/strandel/certs/ca.pem", "stale");

  Manager m = Make(server.Host());
  EXPECT_FALSE(m.CertificatesExist());
  auto st = m.Register("SN1", "m", "x", "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_NE(Read("key.pem"), oldKey);
  EXPECT_NE(Read("cert.pem"), oldCert);
  EXPECT_EQ(testing::PublicKeyOfCertPem(Read("ca.pem")), testing::PublicKeyOfCertPem(server.CaPem()));
  EXPECT_EQ(testing::PublicKeyOfCertPem(Read("cert.pem")), testing::PublicKeyOfPrivatePem(Read("key.pem")));
  EXPECT_EQ(Mode(File("key.pem")), 0640u);  // an existing file keeps its mode
  // Only the three files: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 3);
}

TEST_F(RegisterTest, RetriesCACertsOn502) {
  devctl::EstOptions est;
  est.cacertsFaults = {502, 502};
  est.cacertsDer = true;  // and the raw DER form of the answer
  EstServer server(est);
  auto st = Make(server.Host()).Register("SN1", "", "", "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in 2s (attempt 1/5)\n",
                "⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in 4s (attempt 2/5)\n"}));
  EXPECT_TRUE(Exists(File("cert.pem")));
}

TEST_F(RegisterTest, FailureBranches) {
  auto retryLines = [](const char* what, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(std::string("⏳ Rails is reloading (502 Bad Gateway), retrying ") + what + " in " +
                    std::to_string(2 << (i - 1)) + "s (attempt " + std::to_string(i) + "/5)\n");
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<unsigned> cacerts;
    std::vector<unsigned> enroll;
    std::string retryAfter;
    std::string error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"pending with Retry-After",
       {},
       {202},
       "120",
       "enroll certificate: CSR pending manual approval (retry after: 120)",
       {}},
      {"pending without Retry-After",
       {},
       {202},
       "",
       "enroll certificate: CSR pending manual approval (retry after: )",
       {}},
      {"refused", {}, {403}, "", "enroll certificate: enrollment failed: HTTP 403: denied by devctl", {}},
      {"enrolment never back",
       {},
       {502, 502, 502, 502, 502, 502},
       "",
       "enroll certificate: enrollment failed after 5 retries: Rails appears to be down or reloading",
       retryLines("certificate enrollment", 5)},
      {"CA never back",
       {502, 502, 502, 502, 502, 502},
       {},
       "",
       "retrieve CA certificate: CA cert retrieval failed after 5 retries",
       retryLines("CA cert retrieval", 5)},
      {"CA error status",
       {500},
       {},
       "",
       "retrieve CA certificate: CA cert retrieval failed: HTTP 500: denied by devctl",
       {}},
  };
  // Each case fails once into an empty store and once into a store that
  // holds an older set.
  for (const auto& c : cases) {
    for (const bool withOldSet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withOldSet ? ", old set present" : ", empty store"));
      fs::remove_all(certDir_);
      std::string oldKey, oldCert, oldCa;
      if (withOldSet) {
        EstServer good;
        ASSERT_TRUE(Make(good.Host()).Register("SN1", "", "", "").ok());
        oldKey = Read("key.pem");
        oldCert = Read("cert.pem");
        oldCa = Read("ca.pem");
      }
      {
        std::lock_guard lock(mu_);
        lines_.clear();
      }
      devctl::EstOptions est;
      est.cacertsFaults = c.cacerts;
      est.enrollFaults = c.enroll;
      est.retryAfter = c.retryAfter;
      EstServer server(est);
      auto st = Make(server.Host()).Register("SN1", "", "", "");
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(Lines(), c.lines);
      // A failed enrolment changes nothing: the new key and CA certificates
      // were only staged, and the staging is gone.
      if (withOldSet) {
        EXPECT_EQ(Read("key.pem"), oldKey);
        EXPECT_EQ(Read("cert.pem"), oldCert);
        EXPECT_EQ(Read("ca.pem"), oldCa);
        EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 3);
      } else {
        EXPECT_FALSE(Exists(File("key.pem")));
        EXPECT_FALSE(Exists(File("ca.pem")));
        EXPECT_FALSE(Exists(File("cert.pem")));
        EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 0);
      }
    }
  }
}

TEST_F(RegisterTest, EnrolmentVerifiesTheServerAgainstTheFetchedCA) {
  EstServer server({}, /*foreignCaCerts=*/true);
  auto st = Make(server.Host()).Register("SN1", "", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("enroll certificate: send request: Post \"https://127.0.0.1:", 0), 0u)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("certificate verify failed"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(Exists(File("cert.pem")));
}

TEST_F(RegisterTest, TransportFailuresAreNotRetried) {
  struct Case {
    std::string host;
    std::string prefix;
  };
  const Case cases[] = {
      {"",
       "retrieve CA certificate: send request: Get \"https:///.well-known/est/cacerts\": no host in request "
       "URL"},
      {"127.0.0.1:1",
       "retrieve CA certificate: send request: Get \"https://127.0.0.1:1/.well-known/est/cacerts\": "
       "connect 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    auto st = Make(c.host).Register("SN1", "", "", "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    EXPECT_TRUE(Lines().empty());
  }
}

TEST_F(RegisterTest, StopSignalEndsTheRetryWait) {
  devctl::EstOptions est;
  est.cacertsFaults = {502, 502, 502, 502, 502, 502};
  EstServer server(est);
  base::OneShot stop;
  ManagerOptions o;
  o.stop = &stop;
  o.out = [&](std::string_view) { stop.Fire(); };
  auto st = New(server.Host(), certDir_, o).Register("SN1", "", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kStopped)) << st.error().Message();
}

TEST_F(RegisterTest, RegisterCertificatesFromTheConfiguration) {
  EstServer server;
  config::Config cfg;
  cfg.AP.SerialNumber = "aa:bb:cc:dd:ee:ff";
  cfg.AP.MACAddress = "aa:bb:cc:dd:ee:ff";
  cfg.AP.Model = "EAP101";
  // No host: the first candidate host is used.
  cfg.Connection.Endpoints = {server.Host()};
  cfg.Connection.CertFile = File("cert.pem");
  cfg.Connection.KeyFile = File("key.pem");
  cfg.Connection.CAFile = File("ca.pem");

  std::vector<std::string> logged;
  base::Logger log([&](std::string_view line) { logged.emplace_back(line); }, "[aa:bb:cc:dd:ee:ff] ", false);
  auto st = RegisterCertificates(cfg, log);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[aa:bb:cc:dd:ee:ff] 🔐 No certificates found, registering with Vexlo CA...\n",
                        "[aa:bb:cc:dd:ee:ff] ✅ Certificate registration successful!\n",
                        "[aa:bb:cc:dd:ee:ff]    Cert: " + File("cert.pem") + "\n",
                        "[aa:bb:cc:dd:ee:ff]    Key:  " + File("key.pem") + "\n",
                        "[aa:bb:cc:dd:ee:ff]    CA:   " + File("ca.pem") + "\n"}));
  EXPECT_NE(server.Recorded("last-enroll.txt").find("\nX-WAP-IP: 10.0.21.193\n"), std::string::npos);

  // A complete store needs no controller at all.
  server.Stop();
  logged.clear();
  ASSERT_TRUE(RegisterCertificates(cfg, log).ok());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[aa:bb:cc:dd:ee:ff] 📜 Certificates already exist, skipping registration\n"}));

  // A failure carries its context.
  fs::remove(File("cert.pem"));
  auto failed = RegisterCertificates(cfg, log);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind(
                "certificate registration failed: retrieve CA certificate: send request: ", 0),
            0u)
      << failed.error().Message();
}

TEST_F(RegisterTest, ReenrolRenewsWithTheCurrentCertificateAndSwapsTheSetIn) {
  devctl::EstOptions est;
  est.certLifetime = 600;
  EstServer server(est, /*foreignCaCerts=*/false, /*askClientCert=*/true);
  ASSERT_TRUE(Make(server.Host()).Register("aa:bb:cc:dd:ee:ff", "", "", "").ok());
  const std::string oldKey = Read("key.pem");
  const std::string oldCert = Read("cert.pem");
  const auto oldInfo = InspectCertificatePem(oldCert);
  ASSERT_TRUE(oldInfo.ok());
  EXPECT_EQ(oldInfo->notAfter - oldInfo->notBefore, 600);

  Manager m = Make(server.Host());
  auto renewed = m.Reenroll("aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", "EAP101", "10.0.21.1");
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_NE(Read("key.pem"), oldKey);
  EXPECT_NE(Read("cert.pem"), oldCert);
  EXPECT_EQ(testing::PublicKeyOfCertPem(Read("cert.pem")), testing::PublicKeyOfPrivatePem(Read("key.pem")));
  EXPECT_NE(renewed->cert.serial, oldInfo->serial);
  EXPECT_EQ(renewed->cert.subject, oldInfo->subject);
  EXPECT_EQ(Mode(File("key.pem")), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 3);
  const std::string head = server.Recorded("last-enroll.txt");
  EXPECT_EQ(head.rfind("POST /.well-known/est/simplereenroll?device_type=openwifi_wss_switch\n", 0), 0u)
      << head;
}

TEST_F(RegisterTest, RefusedRenewalLeavesTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::string serial;  // names the renewal's request
    std::vector<unsigned> faults;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"other subject",
       "11:22:33:44:55:66",
       {},
       "reenroll certificate: enrollment failed: HTTP 403: the request's subject differs from the client "
       "certificate's"},
      {"controller refuses",
       "aa:bb:cc:dd:ee:ff",
       {0, 500},
       "reenroll certificate: enrollment failed: HTTP 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(certDir_);
    devctl::EstOptions est;
    // The first request is the enrolment; status 0 lets it through.
    est.enrollFaults = c.faults;
    EstServer server(est, /*foreignCaCerts=*/false, /*askClientCert=*/true);
    ASSERT_TRUE(Make(server.Host()).Register("aa:bb:cc:dd:ee:ff", "", "", "").ok());
    const std::string key = Read("key.pem");
    const std::string cert = Read("cert.pem");
    auto renewed = Make(server.Host()).Reenroll(c.serial, "", "", "");
    ASSERT_FALSE(renewed.ok());
    EXPECT_EQ(renewed.error().Message().rfind(c.error, 0), 0u) << renewed.error().Message();
    EXPECT_EQ(Read("key.pem"), key);
    EXPECT_EQ(Read("cert.pem"), cert);
    EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 3);
  }
}

TEST_F(RegisterTest, ReenrolWithoutAClientCertificateIsRefused) {
  // A listener that does not ask for client certificates: the request
  // arrives without one.
  EstServer server;
  ASSERT_TRUE(Make(server.Host()).Register("SN1", "", "", "").ok());
  auto renewed = Make(server.Host()).Reenroll("SN1", "", "", "");
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().Message(),
            "reenroll certificate: enrollment failed: HTTP 401: simplereenroll needs the current client "
            "certificate\n");
}

TEST_F(RegisterTest, RenewalTakesTheControllersCACertificatesOrKeepsTheOldOnes) {
  const devctl::CertAuthority a = MakeCA(dir_.Join("ca-a"));
  const devctl::CertAuthority b = MakeCA(dir_.Join("ca-b"));
  const Controller enrolment(a, a);
  std::string leafDer;
  {
    // Some client certificate of this CA, to show a leaf is no trust anchor.
    auto kc = generateKeyAndCSR("leaf");
    ASSERT_TRUE(kc.ok());
    auto der = a.SignRequest(kc->csrDer);
    ASSERT_TRUE(der.ok());
    leafDer = *der;
  }
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> answer;  // cacerts; none: the CA's own
    std::vector<unsigned> faults;                    // of cacerts
    std::vector<std::string> caAfter;                // DER in ca.pem after the renewal
    bool changed;
    const char* kept;  // part of the reason the old ca.pem was kept; null: taken
  };
  const Case cases[] = {
      {"the same CA", std::nullopt, {}, {a.CertDer()}, false, nullptr},
      {"old and new CA during a rollover",
       std::vector<std::string>{a.CertDer(), b.CertDer()},
       {},
       {a.CertDer(), b.CertDer()},
       true,
       nullptr},
      {"an empty answer", std::vector<std::string>{}, {}, {a.CertDer()}, false, "no certificate"},
      {"a leaf certificate",
       std::vector<std::string>{leafDer},
       {},
       {a.CertDer()},
       false,
       "is not a CA certificate"},
      {"an answer that is not PKCS#7",
       std::nullopt,
       {200},
       {a.CertDer()},
       false,
       "extract certs from PKCS#7"},
      {"an error status", std::nullopt, {500}, {a.CertDer()}, false, "CA cert retrieval failed: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(certDir_);
    ASSERT_TRUE(MakeIn(certDir_, enrolment.Host()).Register("SN1", "", "", "").ok());
    const std::string oldCa = Read("ca.pem");
    const std::string oldCert = Read("cert.pem");
    devctl::EstOptions est;
    est.cacertsOverride = c.answer;
    est.cacertsFaults = c.faults;
    const Controller renewal(a, a, est);
    auto renewed = MakeIn(certDir_, renewal.Host()).Reenroll("SN1", "", "", "");
    // Whatever cacerts said, the certificate itself is renewed.
    ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
    EXPECT_NE(Read("cert.pem"), oldCert);
    EXPECT_EQ(renewed->caChanged, c.changed);
    EXPECT_EQ(renewed->caCount, c.caAfter.size());
    auto caAfter = TrustAnchorsDer(Read("ca.pem"));
    ASSERT_TRUE(caAfter.ok()) << caAfter.error().Message();
    EXPECT_EQ(*caAfter, c.caAfter);
    if (c.kept == nullptr) {
      EXPECT_EQ(renewed->caKept, "");
    } else {
      EXPECT_NE(renewed->caKept.find(c.kept), std::string::npos) << renewed->caKept;
      EXPECT_EQ(Read("ca.pem"), oldCa);
    }
    EXPECT_EQ(Store(certDir_).Check().state, StoreState::kComplete);
    EXPECT_EQ(std::distance(fs::directory_iterator(certDir_), fs::directory_iterator()), 3);
  }
}

TEST_F(RegisterTest, ADeviceThatRenewedDuringARolloverTrustsTheNewServerCertificate) {
  const devctl::CertAuthority a = MakeCA(dir_.Join("ca-a"));
  const devctl::CertAuthority b = MakeCA(dir_.Join("ca-b"));
  const std::string renewedDir = dir_.Join("renewed");
  const std::string staleDir = dir_.Join("stale");
  {
    const Controller before(a, a);
    ASSERT_TRUE(MakeIn(renewedDir, before.Host()).Register("SN1", "", "", "").ok());
    ASSERT_TRUE(MakeIn(staleDir, before.Host()).Register("SN2", "", "", "").ok());
  }
  {
    // The rollover: cacerts names both CAs while the old one still serves.
    devctl::EstOptions est;
    est.cacertsOverride = std::vector<std::string>{a.CertDer(), b.CertDer()};
    const Controller during(a, a, est);
    auto renewed = MakeIn(renewedDir, during.Host()).Reenroll("SN1", "", "", "");
    ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
    EXPECT_TRUE(renewed->caChanged);
  }
  // After it the server certificate comes from the new CA, and cacerts
  // names it alone.
  devctl::EstOptions est;
  est.cacertsOverride = std::vector<std::string>{b.CertDer()};
  const Controller after(b, a, est);
  auto stale = MakeIn(staleDir, after.Host()).Reenroll("SN2", "", "", "");
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().Message().find("certificate verify failed"), std::string::npos)
      << stale.error().Message();

  auto renewed = MakeIn(renewedDir, after.Host()).Reenroll("SN1", "", "", "");
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_TRUE(renewed->caChanged);
  auto ca = TrustAnchorsDer(*base::ReadWholeFile(renewedDir + "/ca.pem"));
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(*ca, std::vector<std::string>{b.CertDer()});
}

TEST(EstHost, RenewalGoesToTheHostTheSessionReached) {
  struct Case {
    const char* name;
    std::string configured;
    std::vector<std::string> endpoints;
    std::string connected;
    std::string est;
  };
  const Case cases[] = {
      {"before a session: the configured host", "ctrl.example:8443", {"a.example"}, "", "ctrl.example:8443"},
      {"before a session without a host: the first candidate", "", {"a.example"}, "", "a.example"},
      {"failover host, configured without a port", "ctrl.example", {}, "b.example", "b.example"},
      {"failover host gets the configured port", "ctrl.example:8443", {}, "b.example", "b.example:8443"},
      {"the configured host itself", "ctrl.example:8443", {}, "ctrl.example", "ctrl.example:8443"},
      {"IPv6 host gets brackets with the port", "[fd00::1]:8443", {}, "fd00::2", "[fd00::2]:8443"},
      {"bare IPv6 configured: no port", "fd00::1", {}, "b.example", "b.example"},
      {"a connected host with its own port", "ctrl.example:8443", {}, "b.example:9443", "b.example:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Connection.Host = c.configured;
    cfg.Connection.Endpoints = c.endpoints;
    EXPECT_EQ(EstHost(cfg, c.connected), c.est);
  }
}

TEST_F(RegisterTest, OnlyTheDeviceWhoseCertificateWasRefusedEnrolsAgain) {
  EstServer server;
  const std::string dirA = dir_.Join("certs/A");
  const std::string dirB = dir_.Join("certs/B");
  const config::Config a = ConfigFor("SN-A", dirA, server.Host());
  const config::Config b = ConfigFor("SN-B", dirB, server.Host());
  std::vector<std::string> logged;
  base::Logger log([&](std::string_view line) { logged.emplace_back(line); }, "", false);
  RejectionNote noteA;
  RejectionNote noteB;
  ASSERT_TRUE(RegisterCertificates(a, log, nullptr, &noteA).ok());
  ASSERT_TRUE(RegisterCertificates(b, log, nullptr, &noteB).ok());
  const std::string certA = *base::ReadWholeFile(dirA + "/cert.pem");
  const std::string certB = *base::ReadWholeFile(dirB + "/cert.pem");

  // The controller refused A's certificate; B's next run comes first.
  noteA.Note("127.0.0.1: certificate revoked");
  logged.clear();
  ASSERT_TRUE(RegisterCertificates(b, log, nullptr, &noteB).ok());
  EXPECT_EQ(logged, std::vector<std::string>{"📜 Certificates already exist, skipping registration\n"});
  EXPECT_EQ(*base::ReadWholeFile(dirB + "/cert.pem"), certB);

  logged.clear();
  ASSERT_TRUE(RegisterCertificates(a, log, nullptr, &noteA).ok());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(),
            "⚠️  The controller rejected the client certificate on every host (127.0.0.1: "
            "certificate revoked); enrolling afresh\n");
  EXPECT_NE(*base::ReadWholeFile(dirA + "/cert.pem"), certA);
  EXPECT_EQ(noteA.Take(), std::nullopt);

  // An enrolment that fails leaves the note for the device's next run.
  noteA.Note("127.0.0.1: certificate revoked");
  server.Stop();
  EXPECT_FALSE(RegisterCertificates(a, log, nullptr, &noteA).ok());
  EXPECT_EQ(noteA.Take(), std::optional<std::string>("127.0.0.1: certificate revoked"));
  EXPECT_EQ(noteB.Take(), std::nullopt);
}

}  // namespace
}  // namespace strandel::certmgr
