#include "net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace strandel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger.
constexpr size_t kLookupStackBytes = 1024 * 1024;
#else
// getaddrinfo through the hosts file or DNS took at most 14 KiB of stack
// on glibc x86-64 (filled-stack measurement); musl's DNS code keeps about
// 10 KiB of buffers on it. 128 KiB, musl's own default, leaves a wide
// margin; only the pages touched cost memory.
constexpr size_t kLookupStackBytes = 128 * 1024;
#endif

// Shared between the lookup thread and its waiters; every field after the
// name is guarded by Registry::mu. The port plays no part in a lookup, so
// waiters for one host share it whatever port they connect to.
struct Lookup {
  explicit Lookup(std::string h) : host(std::move(h)) {}
  const std::string host;
  bool done = false;
  int status = 0;    // getaddrinfo's result
  int sysErrno = 0;  // errno after EAI_SYSTEM
  Endpoints endpoints;
};

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Lookup>> running;
  // Every waiter's waker; each is notified when any lookup ends, which
  // answers both "is mine done" and "is there room for mine now".
  std::vector<base::Waker*> waiters;
};

Registry& TheRegistry() {
  // Never destroyed: an abandoned lookup may still finish while the process
  // exits, after static destructors have run.
  static Registry* registry = new Registry;
  return *registry;
}

Endpoints ToEndpoints(const addrinfo* list) {
  Endpoints out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes), 0);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id), 0);
    }
  }
  return out;
}

void* RunLookup(void* arg) {
  std::shared_ptr<Lookup> lookup(std::move(*static_cast<std::shared_ptr<Lookup>*>(arg)));
  delete static_cast<std::shared_ptr<Lookup>*>(arg);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &list);
  const int sysErrno = errno;
  Endpoints endpoints;
  if (status == 0) {
    endpoints = ToEndpoints(list);
    ::freeaddrinfo(list);
  }

  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  lookup->done = true;
  lookup->status = status;
  lookup->sysErrno = sysErrno;
  lookup->endpoints = std::move(endpoints);
  reg.running.erase(std::remove(reg.running.begin(), reg.running.end(), lookup), reg.running.end());
  for (base::Waker* w : reg.waiters) w->Notify();
  return nullptr;
}

// 0 or the error number of pthread_create.
int StartLookupThread(const std::shared_ptr<Lookup>& lookup) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kLookupStackBytes);
  // The thread inherits the creator's signal mask; with everything blocked
  // no process signal is ever delivered to a thread nobody waits for.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  auto* arg = new std::shared_ptr<Lookup>(lookup);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, RunLookup, arg);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc;
}

base::Error LookupError(const Lookup& lookup) {
  if (lookup.status == EAI_SYSTEM) return base::Error(std::strerror(lookup.sysErrno));
  return base::Error(::gai_strerror(lookup.status));
}

// Keeps a waker in the registry's list for the lifetime of one wait.
class WaiterRegistration {
 public:
  WaiterRegistration(Registry& reg, base::Waker* waker) : reg_(reg), waker_(waker) {
    std::lock_guard lock(reg_.mu);
    reg_.waiters.push_back(waker_);
  }
  ~WaiterRegistration() {
    std::lock_guard lock(reg_.mu);
    reg_.waiters.erase(std::find(reg_.waiters.begin(), reg_.waiters.end(), waker_));
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  Registry& reg_;
  base::Waker* waker_;
};

}  // namespace

base::Result<Endpoints> ResolveHost(const std::string& host, uint16_t port, base::Clock::time_point deadline,
                                    const base::OneShot* stop) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return Endpoints{tcp::endpoint(literal, port)};
  if (host.empty()) return base::Error("no host name");

  base::Waker waker;
  base::OneShot::Subscription sub;
  if (stop != nullptr) sub = stop->Subscribe(&waker);
  Registry& reg = TheRegistry();
  WaiterRegistration registration(reg, &waker);

  std::shared_ptr<Lookup> lookup;
  for (;;) {
    const uint64_t seen = waker.Epoch();
    {
      std::lock_guard lock(reg.mu);
      if (!lookup) {
        for (const auto& l : reg.running) {
          if (l->host == host) lookup = l;
        }
      }
      if (!lookup && reg.running.size() < kMaxLookupThreads) {
        auto fresh = std::make_shared<Lookup>(host);
        if (const int rc = StartLookupThread(fresh); rc != 0) {
          return base::Error(std::string("start lookup: ") + std::strerror(rc));
        }
        reg.running.push_back(fresh);
        lookup = std::move(fresh);
      }
      if (lookup && lookup->done) {
        if (lookup->status != 0) return LookupError(*lookup);
        if (lookup->endpoints.empty()) return base::Error("no address");
        Endpoints out = lookup->endpoints;
        for (auto& ep : out) ep.port(port);
        return out;
      }
    }
    if (stop != nullptr && stop->Fired()) return base::Error("lookup stopped", base::ErrorKind::kStopped);
    if (base::Clock::now() >= deadline) {
      return base::Error(lookup ? std::string("lookup timed out")
                                : "lookup timed out (" + std::to_string(kMaxLookupThreads) +
                                      " earlier lookups still running)",
                         base::ErrorKind::kTimeout);
    }
    waker.WaitChange(seen, deadline);
  }
}

size_t RunningLookups() {
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  return reg.running.size();
}

}  // namespace strandel::net
