#pragma once

// Name lookup that a deadline or the stop signal ends at once.
//
// The system resolver (getaddrinfo) cannot be cancelled: once its queries
// are out it returns only when a name server answers or its own timeouts
// (resolv.conf's timeout and attempts: tens of seconds) have run out.
// Asio's resolver runs it on a private thread and waits for that thread on
// cancel and at destruction, so a silent name server held every dial,
// request and the agent's exit with it. Here each lookup runs on a small
// detached thread and hands its answer back through shared state; a waiter
// whose deadline passes or whose stop signal fires leaves at once, and the
// lookup it leaves behind finishes on its own.
//
// Threads stay few however often a caller retries against a silent server:
// waiters for the same host share one lookup, and at most
// kMaxLookupThreads lookups run at a time; beyond that a waiter waits
// (within its own deadline) for one of them to end.
//
// IP literals are converted on the caller's thread, without a lookup.
// Include only from .cpp files in src/net (and their tests): it pulls in
// Asio.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace strandel::net {

inline constexpr size_t kMaxLookupThreads = 4;

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The addresses of host (a DNS name or an IP literal without brackets) with
// port, in the resolver's order. Errors: kTimeout when the deadline passed
// first, kStopped when `stop` fired first, otherwise the resolver's reason.
// Texts do not repeat the host: callers name the step.
[[nodiscard]] base::Result<Endpoints> ResolveHost(const std::string& host, uint16_t port,
                                                  base::Clock::time_point deadline,
                                                  const base::OneShot* stop = nullptr);

// Lookup threads still running, whether someone waits for them or not.
size_t RunningLookups();

}  // namespace strandel::net
