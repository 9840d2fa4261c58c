#pragma once

// The controller's WebSocket side: "/cable" with mutual TLS and the server
// half of ActionCable (welcome, pings with the time, confirm or reject a
// subscription, server commands), plus the admission endpoint. It prints
// what devices send in readable form (ingest outputs decoded) and takes
// text commands from a person or a test (see Command).
//
// Fault options make the agent's failure paths reachable: refused
// upgrades, no welcome, no confirmation, a close with a given code, a
// dropped connection.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devctl/https_server.h"
#include "devctl/stats.h"

namespace strandel::devctl {

struct AdmissionAnswer {
  unsigned status = 200;
  std::string body = R"({"admit":true})";
};

struct CableOptions {
  // Accept permessage-deflate when a device offers it, without context
  // takeover in either direction. The reference server declines it, so off
  // by default.
  bool deflate = false;
  std::chrono::milliseconds pingInterval{3000};

  // Faults.
  int upgradeFailures = 0;  // answer the first n upgrades with upgradeFailStatus
  unsigned upgradeFailStatus = 502;
  bool noWelcome = false;           // never send the welcome
  bool noConfirm = false;           // leave subscriptions unanswered
  bool rejectSubscription = false;  // answer subscriptions with reject_subscription
  int closeAfterConfirm = 0;        // close code sent right after a confirmation (0: none)
  bool dropAfterConfirm = false;    // drop TCP right after a confirmation
  // A server command sent before the confirmation, to show that devices
  // refuse commands of an unconfirmed subscription.
  std::string commandBeforeConfirm;
  // Delay between the confirmation and the fault above.
  std::chrono::milliseconds faultDelay{200};
  // Counted in frames received from one device (0: off).
  int dropAfterFrames = 0;         // drop TCP on receiving frame n
  int stopReadingAfterFrames = 0;  // read nothing more after frame n (the device's writes back up)
  // A server command pushed the moment an unsubscribe arrives, so that it
  // reaches a device that is shutting down.
  std::string commandOnUnsubscribe;
  // The admission answer is held back this long (the connection stays open).
  std::chrono::milliseconds admissionDelay{0};

  // Admission answers used in order; the last one repeats. Empty: admit.
  std::vector<AdmissionAnswer> admission;

  // No per-device lines (connections, frames, subscriptions, closes): a
  // fleet would flood the output. Command replies still print; the
  // counters in stats tell the rest.
  bool quiet = false;
  // Counters kept on the io thread; none: kept privately, unseen.
  Stats* stats = nullptr;

  // Control commands served by other parts of devctl (e.g. "revoke"), by
  // verb; each gets the rest of the line.
  std::map<std::string, std::function<base::Status(const std::string& args)>> extraCommands;
};

// Receives every output line (no newline).
using Printer = std::function<void(const std::string& line)>;

class CableServer {
 public:
  // Registers "/cable" upgrades and the admission route on server; call
  // before server.Start().
  CableServer(HttpsServer& server, CableOptions options, Printer print);
  ~CableServer();
  CableServer(const CableServer&) = delete;
  CableServer& operator=(const CableServer&) = delete;

  // One control command; a target is a device id, "*" for every session or
  // "PREFIX*" for every device id starting with PREFIX (see Target). The
  // reply names how many sessions were addressed; a target that reaches
  // none is an error line. push, push_state and shell reach subscribed
  // sessions only.
  //   push <target> <json>             a server command object as "message"
  //   push_state <target> <json>       {"type":"push_state","data":<json>}
  //   shell <target> <uuid> <command>  {"type":"run_shell_command",...}
  //   close <target> <code> [reason]   close frame
  //   drop <target>                    TCP dropped without a close frame
  //   disconnect <target> [reason]     {"type":"disconnect",...}, then close 1000
  //   admission <status> <json>        queue an admission answer
  //   sessions [target]                list connected devices
  base::Status Command(std::string_view line);

  struct Hub;

 private:
  base::Status RunCommand(std::string_view line);
  std::shared_ptr<Hub> hub_;
};

// Human-readable lines for one "data" payload a device sent (batch_ingest
// items decoded from base64+zlib, shell command output); for tests too.
std::vector<std::string> DescribePayload(std::string_view device, std::string_view data);

// Reads command lines from fd (stdin, or a FIFO opened by the caller) on a
// thread of its own until end of input; replies go to print.
class ControlReader {
 public:
  ControlReader(int fd, CableServer& cable, Printer print);
  ~ControlReader();
  ControlReader(const ControlReader&) = delete;
  ControlReader& operator=(const ControlReader&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace strandel::devctl
