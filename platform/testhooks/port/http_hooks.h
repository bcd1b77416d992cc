// Test-only access to the port layer's http internals: only test targets see
// this folder (target port_testhooks), so the product's headers show the product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "port/ipv4.h"

namespace port::testhooks {

// Replaces the system resolver behind gethostbyname and the HTTP requests'
// own look-ups ("localhost" and dotted addresses never reach it). The function
// returns the name's IPv4 addresses in network byte order (one address, or
// nothing for a failed look-up, converts); a request tries them in order and
// gethostbyname hands out the first. It may block, and a request whose
// deadline passes leaves it running on a thread of the look-up pool. An empty
// function restores the system resolver.
using Resolver = std::function<port::IPv4Addresses(const std::string& name)>;
void SetResolver(Resolver resolver);

// Look-ups queued or running, abandoned ones that still run included; a test that blocks its resolver releases it and
// waits for none to be left before its captures go out of scope.
int LookupsInFlight();
// Returns once LookupsInFlight() is 0.
void WaitForLookupsToFinish();
// Threads of the look-up pool now, and the most it ever runs at once.
int LookupThreads();
int LookupThreadLimit();
// While set, the look-up pool can start no thread, as when the system has no
// resources left.
void FailLookupThreadStarts(bool bFail);

// Malformed no_proxy entries are warned about once per distinct entry and
// process; this forgets which ones were.
void ResetNoProxyWarnings();

// Live internet handles of the process (opened, not yet closed).
std::size_t OpenHandleCount();

}  // namespace port::testhooks
