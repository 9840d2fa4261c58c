#include "net/resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "net/https.h"
#include "net/websocket.h"
#include "testutil/testutil.h"

namespace strandel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The system resolver on its own would wait timeout x attempts = 60 s for
// this server; every wait below must end long before that.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "192.0.2.7 listed.silent.test\n"
    "2001:db8::7 listed.silent.test\n";
// Only the hosts file and DNS, whatever the machine's own setting asks of
// other services.
constexpr const char* kNsswitch = "hosts: files dns\n";

// A name server on 127.0.0.1:53 that reads every query (UDP, and TCP
// connections are left in the backlog) and never answers. It records the
// names asked for.
class SilentNameServer {
 public:
  // Empty when it listens; otherwise why not.
  std::string Start() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp_ < 0 || tcp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 64) != 0) {
      return std::string("listen on 127.0.0.1:53: ") + std::strerror(errno);
    }
    // Ends with the process: the child that runs it exits without cleanup.
    std::thread([this] { ReadQueries(); }).detach();
    return {};
  }

  // Whether a query for `name` arrived (within a short wait: the query may
  // still be on its way when the caller gave up).
  bool Asked(const std::string& name) const {
    const auto until = Clock::now() + 2s;
    do {
      {
        std::lock_guard lock(mu_);
        for (const auto& n : names_) {
          if (n == name) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return false;
  }

 private:
  void ReadQueries() {
    unsigned char buf[1500];
    for (;;) {
      const ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
      if (n <= 12) continue;
      // The question's name: length-prefixed labels after the 12-byte header.
      std::string name;
      for (size_t i = 12; i < static_cast<size_t>(n) && buf[i] != 0;) {
        const size_t len = buf[i];
        if (i + 1 + len > static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + i + 1), len);
        i += 1 + len;
      }
      std::lock_guard lock(mu_);
      names_.push_back(name);
    }
  }

  int udp_ = -1;
  int tcp_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Runs `body` in a child process with mount and network namespaces of its
// own: there /etc/resolv.conf names only the silent server on 127.0.0.1,
// /etc/hosts and /etc/nsswitch.conf are the test's, and loopback is the
// only interface. The machine's files and network are never touched, and
// the namespaces go away with the child. The body reports each failure
// through `fail` as it happens, so a body that hangs still shows what went
// wrong before. Returns the failures (empty when it passed) or why the
// namespace could not be set up, as "skip: ...".
using Fail = std::function<void(const std::string&)>;
std::string RunBesideSilentNameServer(const std::function<void(SilentNameServer&, const Fail&)>& body) {
  testing::TempDir dir;
  const std::string resolv = dir.Write("resolv.conf", kResolvConf);
  const std::string hosts = dir.Write("hosts", kHosts);
  const std::string nsswitch = dir.Write("nsswitch.conf", kNsswitch);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      report(std::string("skip: unshare: ") + std::strerror(errno));
    // Mounts made here stay here.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report(std::string("skip: private mounts: ") + std::strerror(errno));
    }
    for (const auto& [file, target] : {std::pair{resolv, "/etc/resolv.conf"}, std::pair{hosts, "/etc/hosts"},
                                       std::pair{nsswitch, "/etc/nsswitch.conf"}}) {
      if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        report(std::string("skip: bind ") + target + ": " + std::strerror(errno));
      }
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) report("skip: loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
      report(std::string("skip: loopback up: ") + std::strerror(errno));
    ::close(s);
    SilentNameServer server;
    if (auto err = server.Start(); !err.empty()) report("skip: " + err);
    body(server, [&](const std::string& text) { (void)!::write(fds[1], text.data(), text.size()); });
    report("");
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + testing::Deadline(120s);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(pid, SIGKILL);
      out += "child did not finish in time";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
  return out;
}

#define SKIP_OR_EXPECT_PASS(text)                                   \
  do {                                                              \
    const std::string outcome_ = (text);                            \
    if (outcome_.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome_; \
    EXPECT_EQ(outcome_, "");                                        \
  } while (0)

// Failure text of one case, empty when it holds.
struct Outcome {
  std::optional<base::Error> error;
  Clock::duration took{};
};

std::string Check(const std::string& name, const Outcome& o, base::ErrorKind kind, const std::string& text,
                  Clock::duration limit) {
  std::string fail;
  if (!o.error) return name + ": succeeded against a silent name server\n";
  if (!o.error->Is(kind)) fail += name + ": wrong kind of error: " + o.error->Message() + "\n";
  if (o.error->Message().find(text) == std::string::npos) {
    fail += name + ": \"" + o.error->Message() + "\" lacks \"" + text + "\"\n";
  }
  if (o.took > limit) {
    fail += name + ": took " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count()) + " ms\n";
  }
  return fail;
}

TlsContext InsecureTls() {
  TlsOptions o;
  o.verifyPeer = false;
  o.systemRoots = false;
  return *BuildTlsContext(o);
}

// Every caller's wait for a lookup ends at its deadline or at the stop
// signal, without waiting for the system resolver's own timeouts. All of
// them look up the one name, as the agent does its controller's, so they
// share a single lookup thread.
TEST(ResolverTest, DeadlinesAndStopSignalEndTheWaitForASilentNameServer) {
  SKIP_OR_EXPECT_PASS(RunBesideSilentNameServer([](SilentNameServer& server, const Fail& fail) {
    const std::string host = "controller.silent.test";
    const auto slack = testing::Deadline(2s);
    struct Case {
      const char* name;
      bool stop;  // fire the stop signal after 200 ms instead of a short deadline
      std::function<std::optional<base::Error>(const base::OneShot*)> call;
      base::ErrorKind kind;
      std::string text;
    };
    auto https = [&](const std::string& url, std::chrono::milliseconds timeout,
                     const std::optional<ProxySettings>& proxy) {
      return [=](const base::OneShot* stop) -> std::optional<base::Error> {
        HttpsClientOptions o;
        o.timeout = timeout;
        o.proxy = proxy;
        auto r = HttpsClient(InsecureTls(), o).Do({"GET", url, {}, ""}, stop);
        if (r) return std::nullopt;
        return r.error();
      };
    };
    auto dial = [&](std::chrono::milliseconds timeout) {
      return [=](const base::OneShot* stop) -> std::optional<base::Error> {
        WebSocketDialOptions o;
        o.host = host;
        o.port = 443;
        o.tls = InsecureTls();
        o.handshakeTimeout = timeout;
        auto r = WebSocketConnection::Dial(o, stop);
        if (r) return std::nullopt;
        return r.error();
      };
    };
    auto resolve = [&](std::chrono::milliseconds timeout) {
      return [=](const base::OneShot* stop) -> std::optional<base::Error> {
        auto r = ResolveHost(host, 443, Clock::now() + timeout, stop);
        if (r) return std::nullopt;
        return r.error();
      };
    };
    const ProxySettings viaProxy{"http://" + host + ":3128", ""};
    const std::string url = "https://" + host + "/api";
    const Case cases[] = {
        {"lookup, deadline", false, resolve(300ms), base::ErrorKind::kTimeout, "lookup timed out"},
        {"lookup, stop", true, resolve(30s), base::ErrorKind::kStopped, "lookup stopped"},
        {"request, deadline", false, https(url, 500ms, std::nullopt), base::ErrorKind::kTimeout,
         "Get \"" + url + "\": lookup " + host + ": request timed out after 500ms"},
        {"request, stop", true, https(url, 30s, std::nullopt), base::ErrorKind::kStopped, "request stopped"},
        {"request through a proxy, deadline", false, https("https://192.0.2.1/", 500ms, viaProxy),
         base::ErrorKind::kTimeout, "proxyconnect tcp: lookup " + host + ": request timed out after 500ms"},
        {"request through a proxy, stop", true, https("https://192.0.2.1/", 30s, viaProxy),
         base::ErrorKind::kStopped, "request stopped"},
        {"dial, deadline", false, dial(500ms), base::ErrorKind::kTimeout,
         "lookup " + host + ": i/o timeout (handshake not finished within 500ms)"},
        {"dial, stop", true, dial(30s), base::ErrorKind::kStopped, "dial cancelled"},
    };
    for (const auto& c : cases) {
      base::OneShot stop;
      std::thread firer;
      if (c.stop) {
        firer = std::thread([&stop] {
          std::this_thread::sleep_for(200ms);
          stop.Fire();
        });
      }
      const auto start = Clock::now();
      Outcome o{c.call(&stop), {}};
      o.took = Clock::now() - start;
      if (firer.joinable()) firer.join();
      const auto limit = (c.stop ? Clock::duration(200ms) : Clock::duration(500ms)) + slack;
      fail(Check(c.name, o, c.kind, c.text, limit));
    }
    if (!server.Asked(host)) fail("no query for " + host + " reached the name server\n");
    // Every case waited on the one lookup, which is still out.
    if (RunningLookups() != 1) fail("lookups running: " + std::to_string(RunningLookups()) + ", not 1\n");
  }));
}

// Abandoned lookups of many names do not pile up threads: at most
// kMaxLookupThreads run, and a lookup beyond them waits for room within its
// own deadline.
TEST(ResolverTest, AbandonedLookupsAreBounded) {
  SKIP_OR_EXPECT_PASS(RunBesideSilentNameServer([](SilentNameServer& server, const Fail& fail) {
    auto threads = [] {
      size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
      return n;
    };
    const size_t before = threads();
    constexpr size_t kNames = 3 * kMaxLookupThreads;
    for (size_t i = 0; i < kNames; ++i) {
      const std::string host = "host" + std::to_string(i) + ".silent.test";
      const auto start = Clock::now();
      auto r = ResolveHost(host, 80, start + 100ms);
      const auto took = Clock::now() - start;
      if (r) {
        fail(host + ": answered\n");
        continue;
      }
      if (!r.error().Is(base::ErrorKind::kTimeout)) fail(host + ": " + r.error().Message() + "\n");
      if (took > 100ms + testing::Deadline(2s)) fail(host + ": waited too long\n");
      const bool roomLeft = i < kMaxLookupThreads;
      if (!roomLeft && r.error().Message().find("earlier lookups still running") == std::string::npos) {
        fail(host + ": " + r.error().Message() + "\n");
      }
      if (roomLeft && !server.Asked(host)) fail(host + ": never asked\n");
    }
    if (RunningLookups() != kMaxLookupThreads)
      fail("lookups running: " + std::to_string(RunningLookups()) + "\n");
    if (threads() > before + kMaxLookupThreads) {
      fail("threads: " + std::to_string(threads()) + " after " + std::to_string(before) + "\n");
    }
  }));
}

// What a lookup answers when it gets an answer: every address of the hosts
// file's entry with the port, and literals without a lookup at all.
TEST(ResolverTest, AnswersCarryEveryAddressAndThePort) {
  SKIP_OR_EXPECT_PASS(RunBesideSilentNameServer([](SilentNameServer&, const Fail& fail) {
    struct Case {
      const char* host;
      std::vector<std::string> addresses;  // in any order
    };
    const Case cases[] = {
        {"listed.silent.test", {"192.0.2.7", "2001:db8::7"}},
        {"198.51.100.4", {"198.51.100.4"}},
        {"2001:db8::1:2", {"2001:db8::1:2"}},
    };
    for (const auto& c : cases) {
      auto r = ResolveHost(c.host, 8443, Clock::now() + 5s);
      if (!r) {
        fail(std::string(c.host) + ": " + r.error().Message() + "\n");
        continue;
      }
      std::vector<std::string> got;
      for (const auto& ep : *r) {
        if (ep.port() != 8443) fail(std::string(c.host) + ": port " + std::to_string(ep.port()) + "\n");
        got.push_back(ep.address().to_string());
      }
      std::sort(got.begin(), got.end());
      if (got != c.addresses) fail(std::string(c.host) + ": other addresses\n");
    }
    // The finished lookup is gone, and the literals started none.
    if (RunningLookups() != 0) fail("lookups running after literals\n");
  }));
}

}  // namespace
}  // namespace strandel::net
