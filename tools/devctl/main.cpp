// devctl: the local controller for development and tests. It listens on
// loopback with its own CA (made at first start in the state directory)
// and serves the EST endpoints; the first line on standard output names
// the port ("devctl listening on https://127.0.0.1:PORT").

#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/device.h"
#include "base/log.h"
#include "base/process.h"
#include "devctl/ca.h"
#include "devctl/cable_cli.h"
#include "devctl/est.h"
#include "devctl/https_server.h"
#include "devctl/stats.h"

namespace {

using namespace strandel;

// The largest fleet devctl is made to hold, a descriptor per session, and
// what it needs besides: standard streams, the listener, the io context's
// own, the control FIFO and the connections enrolling at any moment.
constexpr rlim_t kFleetSessions = 10000;
constexpr rlim_t kOtherDescriptors = 64;

constexpr char kUsage[] = R"(usage: devctl [options]
  --state-dir DIR        CA and recorded requests (default ./devctl-state)
  --listen ADDR          listen address (default 127.0.0.1)
  --port N               listen port, 0 for any free one (default 8443)
  --port-file PATH       also write the chosen port to PATH
  --server-name NAME     name or address in the server certificate (repeatable;
                         default localhost, 127.0.0.1 and ::1)
  --intermediate-ca      issue every certificate from an intermediate CA under
                         the state directory's root (intermediate.pem); the
                         server sends it after its own certificate, and
                         cacerts answers with it alone
  --quiet                no line per device or frame; a summary line instead
                         every --summary-ms (command replies still print):
                           devctl: C connected, S subscribed, +N sessions,
                           X closed, D dropped; received F frames/s, B KiB/s;
                           E enrolled, R enrol errors, K errors
                         C and S are sessions open and subscribed now; N, X
                         and D (sessions opened, ended with a closing
                         handshake, ended without one) and the rates cover
                         the time since the last line; E, R (enrolment
                         requests answered without a certificate) and K
                         (failed TLS handshakes and upgrades, refused or
                         rejected sessions) are totals
  --summary-ms N         period of the quiet summary (default 10000)
EST:
  --cacerts-faults LIST  statuses for the first cacerts requests, e.g. 502*2
  --enroll-faults LIST   statuses for the first simpleenroll requests, e.g. 502,202,403
  --retry-after VALUE    Retry-After header of scripted 202 answers
  --fault-body TEXT      body of scripted answers other than 502 and 202
  --cacerts-der          answer cacerts in raw DER instead of base64
  --enroll-chain         send the CA certificate after the client certificate
  --cert-lifetime D      lifetime of issued client certificates: 90s, 2m, 1h, 30d
                         (default a year); simplereenroll renews with the same
  --revoke SERIAL        refuse the client certificate with this serial (hex, as
                         openssl prints it) in the TLS handshake (repeatable);
                         the control command "revoke SERIAL" does the same later
Every simpleenroll request is kept in the state directory as last-csr.der and
last-enroll.txt.
)";

struct Options {
  std::string stateDir = "devctl-state";
  std::string listen = "127.0.0.1";
  unsigned port = 8443;
  std::string portFile;
  std::vector<std::string> serverNames;
  bool intermediateCa = false;
  devctl::EstOptions est;
  devctl::CableCliOptions cable;
  std::vector<std::string> revoked;
  bool quiet = false;
  long summaryMs = 10000;
};

std::string UpperHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns false (after printing why) on a bad command line.
bool ParseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "devctl: %s needs a value\n", name.c_str());
        return false;
      }
      value = args[++i];
      return true;
    };
    auto faults = [&](std::vector<unsigned>& out) {
      if (!take()) return false;
      auto list = devctl::ParseFaultList(value);
      if (!list) {
        std::fprintf(stderr, "devctl: %s: %s\n", name.c_str(), list.error().Message().c_str());
        return false;
      }
      out = *list;
      return true;
    };
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(devctl::kCableUsage, stdout);
      std::exit(0);
    } else if (name == "--state-dir") {
      if (!take()) return false;
      o.stateDir = value;
    } else if (name == "--listen") {
      if (!take()) return false;
      o.listen = value;
    } else if (name == "--port") {
      if (!take()) return false;
      char* end = nullptr;
      const unsigned long p = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p > 65535) {
        std::fprintf(stderr, "devctl: bad port %s\n", value.c_str());
        return false;
      }
      o.port = static_cast<unsigned>(p);
    } else if (name == "--port-file") {
      if (!take()) return false;
      o.portFile = value;
    } else if (name == "--server-name") {
      if (!take()) return false;
      o.serverNames.push_back(value);
    } else if (name == "--intermediate-ca" && !hasValue) {
      o.intermediateCa = true;
    } else if (name == "--quiet" && !hasValue) {
      o.quiet = true;
    } else if (name == "--summary-ms") {
      if (!take()) return false;
      char* end = nullptr;
      const long ms = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || ms < 10 || ms > 3600000) {
        std::fprintf(stderr, "devctl: bad summary period %s\n", value.c_str());
        return false;
      }
      o.summaryMs = ms;
    } else if (name == "--cacerts-faults") {
      if (!faults(o.est.cacertsFaults)) return false;
    } else if (name == "--enroll-faults") {
      if (!faults(o.est.enrollFaults)) return false;
    } else if (name == "--retry-after") {
      if (!take()) return false;
      o.est.retryAfter = value;
    } else if (name == "--fault-body") {
      if (!take()) return false;
      o.est.faultBody = value;
    } else if (name == "--cacerts-der" && !hasValue) {
      o.est.cacertsDer = true;
    } else if (name == "--enroll-chain" && !hasValue) {
      o.est.enrollChain = true;
    } else if (name == "--cert-lifetime") {
      if (!take()) return false;
      o.est.certLifetime = devctl::ParseLifetime(value);
      if (o.est.certLifetime <= 0) {
        std::fprintf(stderr, "devctl: bad lifetime %s\n", value.c_str());
        return false;
      }
    } else if (name == "--revoke") {
      if (!take()) return false;
      o.revoked.push_back(value);
    } else if (const int r = devctl::ParseCableOption(
                   name, hasValue, [&](std::string& v) { return take() && (v = value, true); }, o.cable);
               r >= 0) {
      if (r == 0) return false;
    } else {
      std::fprintf(stderr, "devctl: unknown option %s\n%s%s", args[i].c_str(), kUsage, devctl::kCableUsage);
      return false;
    }
  }
  if (o.serverNames.empty()) o.serverNames = {"localhost", "127.0.0.1", "::1"};
  o.cable.cable.quiet = o.quiet;
  o.est.quiet = o.quiet;
  o.est.recordDir = o.stateDir;
  return true;
}

}  // namespace

// A library exception during setup ends devctl through terminate, with its message.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, opts)) return 2;
  // A fleet holds a socket per device plus the ones enrolling.
  if (auto st = base::RaiseDescriptorLimit(); !st)
    base::Log().Printf("devctl: %s", st.error().Message().c_str());
  if (rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < kFleetSessions + kOtherDescriptors) {
    base::Log().Printf(
        "devctl: the open-file limit of %llu is short of the %llu a fleet of %llu sessions needs; "
        "raise the hard limit (ulimit -Hn) for more",
        static_cast<unsigned long long>(lim.rlim_cur),
        static_cast<unsigned long long>(kFleetSessions) + kOtherDescriptors,
        static_cast<unsigned long long>(kFleetSessions));
  }

  // Signals are taken by sigwait below; block them before any thread starts
  // so none of the server's threads receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto ca = devctl::CertAuthority::LoadOrCreate(opts.stateDir);
  if (!ca) {
    base::Log().Printf("devctl: %s", ca.error().Message().c_str());
    return 1;
  }
  std::optional<devctl::CertAuthority> intermediate;
  if (opts.intermediateCa) {
    auto made = ca->LoadOrCreateIntermediate(opts.stateDir);
    if (!made) {
      base::Log().Printf("devctl: %s", made.error().Message().c_str());
      return 1;
    }
    intermediate.emplace(std::move(*made));
  }
  const devctl::CertAuthority& issuer = intermediate ? *intermediate : *ca;
  auto serverCert = issuer.IssueServerCert(opts.serverNames);
  if (!serverCert) {
    base::Log().Printf("devctl: %s", serverCert.error().Message().c_str());
    return 1;
  }

  devctl::ServerOptions so;
  so.address = opts.listen;
  so.port = static_cast<uint16_t>(opts.port);
  // The chain a server sends: its certificate, then the intermediate.
  so.certPem = serverCert->certPem + (intermediate ? intermediate->CertPem() : "");
  so.keyPem = serverCert->keyPem;
  // Client certificates from either CA pass: the root and the intermediate
  // form a complete chain, so this side needs no partial-chain trust.
  so.clientCaPem = ca->CertPem() + (intermediate ? intermediate->CertPem() : "");
  so.revoked = std::make_shared<devctl::Revocations>();
  for (const auto& serial : opts.revoked) so.revoked->Add(UpperHex(serial));
  opts.cable.cable.extraCommands["revoke"] = [revoked = so.revoked](const std::string& args) -> base::Status {
    if (args.empty() || args.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return base::Error("usage: revoke <serial in hex>");
    }
    revoked->Add(UpperHex(args));
    devctl::PrintLine("revoked " + UpperHex(args));
    return base::Ok();
  };
  devctl::Stats stats;
  so.stats = &stats;
  opts.cable.cable.stats = &stats;
  opts.est.stats = &stats;
  devctl::HttpsServer server(so);
  opts.est.report = devctl::PrintLine;
  devctl::EstService est(issuer, opts.est);
  est.Register(server);
  devctl::CableServer cable(server, opts.cable.cable, devctl::PrintLine);
  // Runs on the io thread once the server starts; destroyed after Stop.
  std::optional<devctl::SummaryTicker> summary;
  if (opts.quiet) {
    summary.emplace(server.Context(), stats, std::chrono::milliseconds(opts.summaryMs), devctl::PrintLine);
  }

  if (auto st = server.Start(); !st) {
    base::Log().Printf("devctl: %s", st.error().Message().c_str());
    return 1;
  }
  const std::string hostPart =
      opts.listen.find(':') != std::string::npos ? "[" + opts.listen + "]" : opts.listen;
  std::printf("devctl listening on https://%s:%u\n", hostPart.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  if (!opts.portFile.empty()) {
    if (auto st = base::WriteFileAtomic(opts.portFile, std::to_string(server.Port()) + "\n", 0644); !st) {
      base::Log().Printf("devctl: write port file: %s", st.error().Message().c_str());
      return 1;
    }
  }

  auto control = devctl::StartCableControl(opts.cable, cable, devctl::PrintLine);

  int sig = 0;
  sigwait(&signals, &sig);
  base::Log().Printf("devctl: %s, stopping", sig == SIGINT ? "interrupted" : "terminated");
  server.Stop();
  return 0;
}
