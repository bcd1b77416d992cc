// The layer's one name look-up front end, the same on both systems
// (lookup.cpp): dotted addresses and loopback names are answered here, before
// any resolver; other names go to the test seam when one is set, else to the
// system's resolver (SystemResolve, one per system). Not part of the layer's
// interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "LookupPool.h"
#include "port/ipv4.h"

namespace port::detail {
// "localhost" and names under ".localhost", in any case, with or without a
// trailing dot: loopback, whatever the resolver would say.
bool IsLoopbackName(const std::string& name);
// The one resolver of the layer: a dotted address is itself, a loopback name
// 127.0.0.1, other names go to the test seam when one is set, else to the
// system (IPv4 only). Network byte order; none when the name does not
// resolve.
port::IPv4Addresses ResolveIPv4(const std::string& name);
// The same, given up at the deadline: a slow resolver cannot hold a request
// past it. The abandoned look-up finishes on its own thread and is dropped.
// A request tries every address; gethostbyname takes the first.
ELookup ResolveIPv4Until(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         port::IPv4Addresses& addresses);
ELookup ResolveIPv4Until(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         std::uint32_t& address);
// The system's resolver, asked on a thread of the look-up pool (it may block):
// the name's IPv4 addresses in network byte order, in the system's order;
// none when it has none. Defined by each system's part of the layer.
port::IPv4Addresses SystemResolve(const std::string& name);
}  // namespace port::detail
