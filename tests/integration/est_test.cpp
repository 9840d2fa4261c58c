// Enrolment at start-up, seen from outside: the real strandel binary
// against the local controller (devctl) on loopback, with its log lines,
// the certificate store on disk and the request the controller received.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "certmgr/csr_inspect.h"
#include "harness.h"
#include "testutil/testutil.h"

#ifdef DEVCTL_BIN

namespace {

using strandel::testing::TempDir;
using namespace std::chrono_literals;

using strandel::itest::Proc;
using strandel::itest::ReadFile;

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class EstBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { tools_.Add("uci", "exit 1"); }

  // Starts devctl on a free loopback port; returns "127.0.0.1:PORT".
  std::string StartController(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{DEVCTL_BIN, "--state-dir", work_.Join("devctl"), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    devctl_ = std::make_unique<Proc>(argv, work_.Path(), std::vector<std::string>{}, false);
    const std::string prefix = "devctl listening on https://127.0.0.1:";
    EXPECT_TRUE(devctl_->WaitFor("\n", 20s)) << devctl_->Err();
    const std::string out = devctl_->Out();
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    return "127.0.0.1:" + out.substr(prefix.size(), out.find('\n') - prefix.size());
  }

  // Runs the agent until one of the enrolment outcomes is logged, then
  // stops it; returns its standard error.
  std::string RunAgent(const std::vector<std::string>& args, const std::string& until) {
    std::vector<std::string> argv{
        STRANDEL_BIN,        "-config", work_.Join("none.json"), "-cert-dir", certDir_, "-serial",
        "aa:bb:cc:dd:ee:ff", "-mac",    "aa:bb:cc:dd:ee:ff",     "-model",    "EAP101"};
    argv.insert(argv.end(), args.begin(), args.end());
    agent_ = std::make_unique<Proc>(
        argv, work_.Path(),
        std::vector<std::string>{"PATH=" + tools_.Dir() + ":/usr/bin:/bin",
                                 "STRANDEL_DEVICE_ROOT=" + root_.Path(), "STRANDEL_TEST_TIME_SCALE=0.001"},
        false);
    EXPECT_TRUE(agent_->WaitFor(until, 30s, true)) << agent_->Err();
    // Enrolment comes before the signal handler is in place, and a SIGTERM
    // before that ends the process by the default action (143).
    EXPECT_TRUE(agent_->WaitFor("Starting Strandel for ", 30s, true)) << agent_->Err();
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(15s), 0) << agent_->Err();
    // The key the agent made (or found) must not show in any log.
    strandel::itest::Secrets().AddPrivateKeyFile(Cert("key.pem"));
    strandel::itest::ExpectNoSecrets("agent output", agent_->Out() + agent_->Err());
    if (devctl_) strandel::itest::ExpectNoSecrets("devctl log", devctl_->Err());
    return agent_->Err();
  }

  std::string Cert(const char* name) const { return certDir_ + "/" + name; }

  TempDir work_;
  TempDir root_;
  strandel::testing::FakeTools tools_;
  const std::string certDir_ = work_.Join("certs");
  std::unique_ptr<Proc> devctl_;
  std::unique_ptr<Proc> agent_;
};

TEST_F(EstBinaryTest, EnrolsAtStartupAndThenFindsTheStore) {
  const std::string host = StartController();
  const std::string err = RunAgent({"-vexlo", host}, "SUCCESS: EST registration complete!");
  EXPECT_NE(
      err.find("Certificates missing in " + certDir_ + " — starting EST registration with " + host + "...\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("SUCCESS: EST registration complete! Saved certificates to " + certDir_ + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);

  EXPECT_EQ(Mode(Cert("key.pem")), 0600u);
  EXPECT_EQ(Mode(Cert("cert.pem")), 0644u);
  EXPECT_EQ(Mode(Cert("ca.pem")), 0644u);
  const std::string key = ReadFile(Cert("key.pem"));
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(strandel::testing::PublicKeyOfCertPem(ReadFile(Cert("cert.pem"))),
            strandel::testing::PublicKeyOfPrivatePem(key));
  EXPECT_EQ(ReadFile(Cert("ca.pem")).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(strandel::testing::PublicKeyOfCertPem(ReadFile(Cert("ca.pem"))),
            strandel::testing::PublicKeyOfCertPem(ReadFile(work_.Join("devctl/ca.pem"))));

  // The request as the controller received it, field by field.
  const std::string head = ReadFile(work_.Join("devctl/last-enroll.txt"));
  EXPECT_EQ(head.rfind("POST /.well-known/est/simpleenroll?device_type=openwifi_wss_switch\n", 0), 0u)
      << head;
  EXPECT_NE(head.find("\nContent-Type: application/pkcs10\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Serial: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-MAC: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Model: EAP101\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-WAP-IP"), std::string::npos) << head;  // start-up sends no address

  const auto csr = strandel::testing::InspectCsr(ReadFile(work_.Join("devctl/last-csr.der")));
  ASSERT_TRUE(csr.parsed);
  EXPECT_TRUE(csr.signatureValid);
  ASSERT_EQ(csr.subject.size(), 2u);
  EXPECT_EQ(csr.subject[0].size(), 2u);
  for (const auto& a : csr.subject[0]) EXPECT_EQ(a.type, "OU");
  EXPECT_EQ(csr.subject[1].size(), 1u);
  EXPECT_EQ(csr.subject[1][0].type, "CN");
  EXPECT_EQ(csr.subject[1][0].value, "aa:bb:cc:dd:ee:ff");
  ASSERT_EQ(csr.extensions.size(), 3u);
  EXPECT_EQ(csr.extensions[0].oid, "2.5.29.17");
  EXPECT_FALSE(csr.extensions[0].critical);
  EXPECT_EQ(csr.extensions[1].oid, "2.5.29.37");
  EXPECT_FALSE(csr.extensions[1].critical);
  EXPECT_EQ(csr.extensions[2].oid, "2.5.29.15");
  EXPECT_TRUE(csr.extensions[2].critical);
  EXPECT_EQ(csr.sanUris, (std::vector<std::string>{"urn:mac:aabbccddeeff"}));
  EXPECT_EQ(csr.extKeyUsages, (std::vector<std::string>{"1.3.6.1.5.5.7.3.2"}));
  EXPECT_EQ(csr.signatureAlgorithm, "1.2.840.10045.4.3.2");
  EXPECT_EQ(csr.curve, "prime256v1");
  EXPECT_EQ(csr.publicKeyDer, strandel::testing::PublicKeyOfPrivatePem(key));

  // A complete store: no enrolment, whatever the files hold.
  const std::string before = ReadFile(Cert("key.pem"));
  const std::string again = RunAgent({"-vexlo", host}, "Found existing EST client certificates in");
  EXPECT_NE(again.find("Found existing EST client certificates in " + certDir_ + "\n"), std::string::npos)
      << again;
  EXPECT_EQ(again.find("starting EST registration"), std::string::npos) << again;
  EXPECT_EQ(ReadFile(Cert("key.pem")), before);
}

TEST_F(EstBinaryTest, RetriesWhileTheControllerReloads) {
  const std::string host = StartController({"--cacerts-faults", "502*2"});
  const std::string err = RunAgent({"-vexlo", host}, "SUCCESS: EST registration complete!");
  const std::string out = agent_->Out();
  EXPECT_NE(
      out.find("⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in 2s (attempt 1/5)\n"
               "⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in 4s (attempt 2/5)\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(err.find("Rails is reloading"), std::string::npos);  // not through the logger
}

TEST_F(EstBinaryTest, FailedEnrolmentIsLoggedAndStartupGoesOn) {
  struct Case {
    std::vector<std::string> devctlArgs;
    std::string line;
  };
  const Case cases[] = {
      {{"--enroll-faults", "202", "--retry-after", "120"},
       "WARNING: EST registration failed: enroll certificate: CSR pending manual approval (retry after: "
       "120)\n"},
      {{"--enroll-faults", "403", "--fault-body", "device not allowed"},
       "WARNING: EST registration failed: enroll certificate: enrollment failed: HTTP 403: device not "
       "allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove_all(certDir_);
    std::filesystem::remove_all(work_.Join("devctl"));
    const std::string host = StartController(c.devctlArgs);
    const std::string err = RunAgent({"-vexlo", host}, "WARNING: EST registration failed");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("Starting Strandel for "), std::string::npos) << err;
    // The new key was only staged: a failed enrolment leaves the store as
    // it found it (empty here), with nothing half-written beside it.
    EXPECT_FALSE(std::filesystem::exists(Cert("key.pem")));
    EXPECT_FALSE(std::filesystem::exists(Cert("ca.pem")));
    EXPECT_TRUE(std::filesystem::is_empty(certDir_));
  }
}

TEST_F(EstBinaryTest, NoHostNoEnrolment) {
  const std::string err = RunAgent({}, "Starting Strandel for ");
  EXPECT_EQ(err.find("EST"), std::string::npos) << err;
  EXPECT_EQ(err.find("Certificates missing"), std::string::npos) << err;
}

}  // namespace

#endif  // DEVCTL_BIN
