// Name look-up, the same on both systems: gethostbyname, the look-ups of the
// layer's own HTTP requests, and the resolver seam of the tests.
//
// Every look-up goes through ResolveIPv4: dotted addresses and loopback names
// are answered here, anything else by the test seam when one is set, else by
// the system (SystemResolve, IPv4 only). A look-up that asks a resolver is
// bounded by its caller's deadline and by the process's look-up pool
// (LookupPool.h).
#include "Lookup.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "LookupPool.h"
#include "port/annotated_mutex.h"
#include "port/ascii.h"
#include "port/http_hooks.h"
#include "port/http_settings.h"
#include "port/ipv4.h"
#include "port/sync.h"
#include "port/winsock.h"

namespace {

port::CMutex g_resolverMutex;
port::testhooks::Resolver g_resolver SHD_GUARDED_BY(g_resolverMutex);  // empty: the system resolver

// 127.0.0.1 in network byte order, whatever the machine's byte order.
std::uint32_t LoopbackAddress()
{
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::uint32_t address = 0;
    static_assert(sizeof address == sizeof bytes);
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// The process's look-up pool, whose threads ask ResolveIPv4.
port::detail::CLookupPool& LookupPool()
{
    return port::detail::CLookupPool::Get(&port::detail::ResolveIPv4);
}

// The lower-case name without one trailing dot ("example.test." names the same
// host as "example.test").
std::string CanonicalName(const std::string& name)
{
    std::string lower = port::AsciiLower(name);
    if (!lower.empty() && lower.back() == '.') {
        lower.pop_back();
    }
    return lower;
}

// What needs no resolver: a dotted address, a loopback name.
std::optional<std::uint32_t> ResolveLocally(const std::string& name)
{
    if (auto dotted = port::ParseDottedIPv4(name)) {
        return dotted;
    }
    if (port::detail::IsLoopbackName(name)) {
        return LoopbackAddress();
    }
    return std::nullopt;
}

}  // namespace

namespace port::detail {

bool IsLoopbackName(const std::string& name)
{
    static constexpr std::string_view kLocalhost = "localhost";
    const std::string canonical = CanonicalName(name);
    if (canonical == kLocalhost) {
        return true;
    }
    // "x.localhost", never ".localhost" alone: a name has no empty label.
    return canonical.size() > kLocalhost.size() + 1 &&
           canonical.compare(canonical.size() - kLocalhost.size(), kLocalhost.size(), kLocalhost) == 0 &&
           canonical[canonical.size() - kLocalhost.size() - 1] == '.' && canonical.front() != '.';
}

port::IPv4Addresses ResolveIPv4(const std::string& name)
{
    if (name.empty()) {
        return {};
    }
    if (auto local = ResolveLocally(name)) {
        return *local;
    }
    port::testhooks::Resolver resolver;
    {
        port::CMutexLock lock(g_resolverMutex);
        resolver = g_resolver;
    }
    return resolver ? resolver(name) : SystemResolve(name);
}

ELookup ResolveIPv4Until(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         port::IPv4Addresses& addresses)
{
    if (name.empty()) {
        return ELookup::kNotResolved;
    }
    if (auto local = ResolveLocally(name)) {
        addresses = *local;
        return ELookup::kResolved;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        return ELookup::kTimedOut;
    }
    return LookupPool().Resolve(name, deadline, addresses);
}

ELookup ResolveIPv4Until(const std::string& name, std::chrono::steady_clock::time_point deadline,
                         std::uint32_t& address)
{
    port::IPv4Addresses addresses;
    const ELookup result = ResolveIPv4Until(name, deadline, addresses);
    if (result == ELookup::kResolved) {
        address = addresses.vecAddresses.front();
    }
    return result;
}

}  // namespace port::detail

namespace ws {

hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    std::string key(name);
    // The caller's thread waits no longer than a request would: a resolver
    // that hangs cannot hold the program's main thread.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(port::GetHttpSettings().dwRequestTimeoutMs);
    std::uint32_t resolved = 0;
    // The last error is the thread's on both systems (Winsock's is
    // GetLastError's).
    switch (port::detail::ResolveIPv4Until(key, deadline, resolved)) {
    case port::detail::ELookup::kResolved:
        break;
    case port::detail::ELookup::kNotResolved:
        SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    case port::detail::ELookup::kTimedOut:
        SetLastError(WSATRY_AGAIN);
        return nullptr;
    }
    return port::detail::CHostEntryTable<hostent>::Keep(key, resolved);
}

}  // namespace ws

namespace port::testhooks {

void SetResolver(Resolver resolver)
{
    port::CMutexLock lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

int LookupsInFlight()
{
    return LookupPool().InFlight();
}

int LookupThreads()
{
    return LookupPool().Threads();
}

void FailLookupThreadStarts(bool bFail)
{
    port::detail::CLookupPool::s_bFailThreadStarts.store(bFail);
}

int LookupThreadLimit()
{
    return port::detail::CLookupPool::kMaxLookupThreads;
}

void WaitForLookupsToFinish()
{
    LookupPool().WaitUntilIdle();
}

}  // namespace port::testhooks
