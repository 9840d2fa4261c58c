// Enrolment at start-up, seen from outside: the real strandel binary
// against the local controller (devctl) on loopback, with its log lines,
// the certificate store on disk and the request the controller received.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certmgr/csr_inspect.h"
#include "harness.h"
#include "testutil/testutil.h"

extern char** environ;

#ifdef DEVCTL_BIN

namespace {

using strandel::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process with its output in two files; killed if still running
// when the object goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, const std::string& dir,
        const std::string& outPath, const std::string& errPath)
      : outPath_(outPath), errPath_(errPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());  // later entries win in getenv
    std::vector<char*> cenv, cargv;
    for (auto& kv : env) cenv.push_back(kv.data());
    cenv.push_back(nullptr);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Output of an earlier child with the same files must not be mistaken
    // for this one's.
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it did not end in time.
  int StopAndWait(std::chrono::seconds limit = 15s) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Out() const { return Read(outPath_); }
  std::string Err() const { return Read(errPath_); }
  // Whether the file (stdout or stderr text) shows the needle in time.
  bool WaitFor(bool inErr, const std::string& needle, std::chrono::seconds limit = 30s) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if ((inErr ? Err() : Out()).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::string Read(const std::string& path) {
    std::string data;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
  }

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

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
    devctl_ = std::make_unique<Child>(argv, std::vector<std::string>{}, work_.path(), work_.Join("devctl.out"),
                                      work_.Join("devctl.err"));
    const std::string prefix = "devctl listening on https://127.0.0.1:";
    EXPECT_TRUE(devctl_->WaitFor(false, "\n", 20s)) << devctl_->Err();
    const std::string out = devctl_->Out();
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    return "127.0.0.1:" + out.substr(prefix.size(), out.find('\n') - prefix.size());
  }

  // Runs the agent until one of the enrolment outcomes is logged, then
  // stops it; returns its standard error.
  std::string RunAgent(const std::vector<std::string>& args, const std::string& until) {
    std::vector<std::string> argv{STRANDEL_BIN, "-config", work_.Join("none.json"), "-cert-dir", certDir_,
                                  "-serial", "aa:bb:cc:dd:ee:ff", "-mac", "aa:bb:cc:dd:ee:ff", "-model", "EAP101"};
    argv.insert(argv.end(), args.begin(), args.end());
    agent_ = std::make_unique<Child>(
        argv,
        std::vector<std::string>{"PATH=" + tools_.dir() + ":/usr/bin:/bin", "STRANDEL_DEVICE_ROOT=" + root_.path(),
                                 "STRANDEL_TEST_TIME_SCALE=0.001"},
        work_.path(), work_.Join("agent.out"), work_.Join("agent.err"));
    EXPECT_TRUE(agent_->WaitFor(true, until)) << agent_->Err();
    // Enrolment comes before the signal handler is in place, and a SIGTERM
    // before that ends the process by the default action (143).
    EXPECT_TRUE(agent_->WaitFor(true, "Starting Strandel for ")) << agent_->Err();
    EXPECT_EQ(agent_->StopAndWait(), 0) << agent_->Err();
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
  std::unique_ptr<Child> devctl_;
  std::unique_ptr<Child> agent_;
};

TEST_F(EstBinaryTest, EnrolsAtStartupAndThenFindsTheStore) {
  const std::string host = StartController();
  const std::string err = RunAgent({"-vexlo", host}, "SUCCESS: EST registration complete!");
  EXPECT_NE(err.find("Certificates missing in " + certDir_ + " — starting EST registration with " + host + "...\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("SUCCESS: EST registration complete! Saved certificates to " + certDir_ + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);

  EXPECT_EQ(Mode(Cert("key.pem")), 0600u);
  EXPECT_EQ(Mode(Cert("cert.pem")), 0644u);
  EXPECT_EQ(Mode(Cert("ca.pem")), 0644u);
  const std::string key = Child::Read(Cert("key.pem"));
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(strandel::testing::PublicKeyOfCertPem(Child::Read(Cert("cert.pem"))),
            strandel::testing::PublicKeyOfPrivatePem(key));
  EXPECT_EQ(Child::Read(Cert("ca.pem")).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(strandel::testing::PublicKeyOfCertPem(Child::Read(Cert("ca.pem"))),
            strandel::testing::PublicKeyOfCertPem(Child::Read(work_.Join("devctl/ca.pem"))));

  // The request as the controller received it, field by field.
  const std::string head = Child::Read(work_.Join("devctl/last-enroll.txt"));
  EXPECT_EQ(head.rfind("POST /.well-known/est/simpleenroll?device_type=openwifi_wss_switch\n", 0), 0u) << head;
  EXPECT_NE(head.find("\nContent-Type: application/pkcs10\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Serial: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-MAC: aa:bb:cc:dd:ee:ff\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\nX-WAP-Model: EAP101\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-WAP-IP"), std::string::npos) << head;  // start-up sends no address

  const auto csr = strandel::testing::InspectCsr(Child::Read(work_.Join("devctl/last-csr.der")));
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
  const std::string before = Child::Read(Cert("key.pem"));
  const std::string again = RunAgent({"-vexlo", host}, "Found existing EST client certificates in");
  EXPECT_NE(again.find("Found existing EST client certificates in " + certDir_ + "\n"), std::string::npos) << again;
  EXPECT_EQ(again.find("starting EST registration"), std::string::npos) << again;
  EXPECT_EQ(Child::Read(Cert("key.pem")), before);
}

TEST_F(EstBinaryTest, RetriesWhileTheControllerReloads) {
  const std::string host = StartController({"--cacerts-faults", "502*2"});
  const std::string err = RunAgent({"-vexlo", host}, "SUCCESS: EST registration complete!");
  const std::string out = agent_->Out();
  EXPECT_NE(out.find("⏳ Rails is reloading (502 Bad Gateway), retrying CA cert retrieval in 2s (attempt 1/5)\n"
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
       "WARNING: EST registration failed: enroll certificate: CSR pending manual approval (retry after: 120)\n"},
      {{"--enroll-faults", "403", "--fault-body", "device not allowed"},
       "WARNING: EST registration failed: enroll certificate: enrollment failed: HTTP 403: device not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove_all(certDir_);
    std::filesystem::remove_all(work_.Join("devctl"));
    const std::string host = StartController(c.devctlArgs);
    const std::string err = RunAgent({"-vexlo", host}, "WARNING: EST registration failed");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("Starting Strandel for "), std::string::npos) << err;
    EXPECT_EQ(Mode(Cert("key.pem")), 0600u);  // written before the controller was asked
  }
}

TEST_F(EstBinaryTest, NoHostNoEnrolment) {
  const std::string err = RunAgent({}, "Starting Strandel for ");
  EXPECT_EQ(err.find("EST"), std::string::npos) << err;
  EXPECT_EQ(err.find("Certificates missing"), std::string::npos) << err;
}

}  // namespace

#endif  // DEVCTL_BIN
