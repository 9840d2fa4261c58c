#include "devctl/cable_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace strandel::devctl {

const char kCableUsage[] = R"(WebSocket (/cable) and admission:
  --deflate              accept a device's permessage-deflate offer: both
                         directions compressed, each message on its own (no
                         context takeover either way); declined by default
  --ping-ms N            server ping period (default 3000)
  --upgrade-fail N       refuse the first N upgrades (default status 502)
  --upgrade-status CODE  HTTP status of refused upgrades
  --no-welcome           never send the welcome
  --no-confirm           leave subscriptions unanswered
  --reject               reject subscriptions
  --close-after-confirm CODE  close with CODE right after confirming
  --drop-after-confirm   drop TCP right after confirming
  --command-before-confirm JSON  push this server command before confirming
  --admission STATUS:JSON  admission answer (repeatable, used in order, last repeats)
  --admission-delay-ms N hold every admission answer back N ms
  --drop-after-frames N  drop TCP on receiving a device's Nth frame (not read)
  --stop-reading-after N read nothing more from a device after its Nth frame
  --command-on-unsubscribe JSON  push this server command when a device unsubscribes
  --control-fifo PATH    read commands from this FIFO as well as standard input
Commands (standard input or FIFO):
  push T JSON | push_state T JSON | shell T UUID CMD | close T CODE [REASON]
  drop T | disconnect T [REASON] | sessions [T] | admission STATUS JSON
Target T: a device id, * for every session, or PREFIX* for every device id
starting with PREFIX (e.g. SIM00*). push, push_state and shell reach
subscribed sessions only. Each command ends its reply with
"VERB T: N sessions addressed"; one that reaches no session (sessions aside)
answers "error: no session for T" instead.
)";

int ParseCableOption(const std::string& name, bool hasValue, const std::function<bool(std::string&)>& take,
                     CableCliOptions& out) {
  auto& c = out.cable;
  std::string v;
  auto number = [&](long min, long max, long& n) {
    if (!take(v)) return false;
    char* end = nullptr;
    n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < min || n > max) {
      std::fprintf(stderr, "devctl: bad value %s for %s\n", v.c_str(), name.c_str());
      return false;
    }
    return true;
  };
  long n = 0;
  if (name == "--deflate" && !hasValue) {
    c.deflate = true;
  } else if (name == "--ping-ms") {
    if (!number(1, 3600000, n)) return 0;
    c.pingInterval = std::chrono::milliseconds(n);
  } else if (name == "--upgrade-fail") {
    if (!number(0, 1000000, n)) return 0;
    c.upgradeFailures = static_cast<int>(n);
  } else if (name == "--upgrade-status") {
    if (!number(100, 599, n)) return 0;
    c.upgradeFailStatus = static_cast<unsigned>(n);
  } else if (name == "--no-welcome" && !hasValue) {
    c.noWelcome = true;
  } else if (name == "--no-confirm" && !hasValue) {
    c.noConfirm = true;
  } else if (name == "--reject" && !hasValue) {
    c.rejectSubscription = true;
  } else if (name == "--close-after-confirm") {
    if (!number(1000, 4999, n)) return 0;
    c.closeAfterConfirm = static_cast<int>(n);
  } else if (name == "--drop-after-confirm" && !hasValue) {
    c.dropAfterConfirm = true;
  } else if (name == "--command-before-confirm") {
    if (!take(v)) return 0;
    c.commandBeforeConfirm = v;
  } else if (name == "--admission") {
    if (!take(v)) return 0;
    const size_t colon = v.find(':');
    AdmissionAnswer a;
    a.status = static_cast<unsigned>(std::strtoul(v.substr(0, colon).c_str(), nullptr, 10));
    a.body = colon == std::string::npos ? "" : v.substr(colon + 1);
    if (a.status < 100 || a.status > 599) {
      std::fprintf(stderr, "devctl: bad admission answer %s (STATUS:JSON)\n", v.c_str());
      return 0;
    }
    c.admission.push_back(a);
  } else if (name == "--admission-delay-ms") {
    if (!number(1, 3600000, n)) return 0;
    c.admissionDelay = std::chrono::milliseconds(n);
  } else if (name == "--drop-after-frames") {
    if (!number(1, 1000000, n)) return 0;
    c.dropAfterFrames = static_cast<int>(n);
  } else if (name == "--stop-reading-after") {
    if (!number(1, 1000000, n)) return 0;
    c.stopReadingAfterFrames = static_cast<int>(n);
  } else if (name == "--command-on-unsubscribe") {
    if (!take(v)) return 0;
    c.commandOnUnsubscribe = v;
  } else if (name == "--control-fifo") {
    if (!take(v)) return 0;
    out.controlFifo = v;
  } else {
    return -1;
  }
  return 1;
}

namespace {

struct Readers {
  std::vector<std::unique_ptr<ControlReader>> readers;
  int fifoFd = -1;
  ~Readers() {
    readers.clear();
    if (fifoFd >= 0) ::close(fifoFd);
  }
};

}  // namespace

std::unique_ptr<void, void (*)(void*)> StartCableControl(const CableCliOptions& options, CableServer& cable,
                                                         const Printer& print) {
  auto r = new Readers();
  r->readers.push_back(std::make_unique<ControlReader>(STDIN_FILENO, cable, print));
  if (!options.controlFifo.empty()) {
    if (::mkfifo(options.controlFifo.c_str(), 0600) != 0 && errno != EEXIST) {
      print("error: cannot create control FIFO " + options.controlFifo);
    }
    // Opened for reading and writing so that writers coming and going never
    // make the reader see end of input.
    r->fifoFd = ::open(options.controlFifo.c_str(), O_RDWR | O_CLOEXEC);
    if (r->fifoFd >= 0) {
      r->readers.push_back(std::make_unique<ControlReader>(r->fifoFd, cable, print));
    } else {
      print("error: cannot open control FIFO " + options.controlFifo);
    }
  }
  return {r, [](void* p) { delete static_cast<Readers*>(p); }};
}

void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace strandel::devctl
