#pragma once

// Command-line options of devctl's WebSocket side, kept apart from the
// rest of devctl's options.

#include <functional>
#include <memory>
#include <string>

#include "devctl/cable.h"

namespace strandel::devctl {

struct CableCliOptions {
  CableOptions cable;
  // Extra command source besides standard input: a FIFO created if missing.
  std::string controlFifo;
};

extern const char kCableUsage[];

// 1: the option was one of ours and is stored; 0: ours but bad (reason
// printed); -1: not ours. take(value) fetches the option's value.
int ParseCableOption(const std::string& name, bool hasValue, const std::function<bool(std::string&)>& take,
                     CableCliOptions& out);

// Command readers for standard input and, when configured, the FIFO; they
// stop when the returned object is destroyed.
std::unique_ptr<void, void (*)(void*)> StartCableControl(const CableCliOptions& options, CableServer& cable,
                                                         const Printer& print);

// Prints one line to standard output at once (lines of several threads
// never mix) and flushes, so a reader on a pipe sees it immediately.
void PrintLine(const std::string& line);

}  // namespace strandel::devctl
